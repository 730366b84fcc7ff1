// What the journal is told of the entries of a directory's loop: their
// moves, in one block before the first of them, and each move once made.
#pragma once

#include <sys/stat.h>

#include "common/entry_id.h"
#include "walk/dir_loop.h"

namespace modprep {

/// Records the moves of the loop's directory from `name`, of status `st`, on, before the first
/// is made; returns 0, or the error of the directory's status query, which leaves them unrecorded.
int journal_moves(DirLoop& loop, const char* name, const Status& st);

/// Tells the journal of the move just made of the entry `name`, of status `st`, to loop.lower.
void note_move(DirLoop& loop, const char* name, const struct stat& st);

}  // namespace modprep
