// What the journal is told of the entries of a directory's loop: their
// moves, in blocks written before the first move of each, and each move
// once made.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "common/entry_id.h"
#include "walk/dir_loop.h"

namespace modprep {

/// Entries that one block records at most: a directory of more gets a block per this many,
/// each written before the first of its moves, so that what a loop holds of them stays small.
inline constexpr std::size_t kBlockEntries = 256;

/// The status that the loop's last block recorded for the entry at loop.index, or null.
const Status* block_status(DirLoop& loop);

/// Records the moves of the loop's directory from `name`, of status `st`, on, before the first
/// is made, unless its block recorded `st` already; returns 0, or the error of the directory's
/// status query, which leaves them unrecorded.
int journal_moves(DirLoop& loop, const char* name, const Status& st);

/// Tells the journal of the move just made of the entry `name`, of status `st`, to loop.lower.
void note_move(DirLoop& loop, const char* name, const struct stat& st);

}  // namespace modprep
