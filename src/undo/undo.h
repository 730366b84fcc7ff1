// modprep --undo: gives the entries that the newest walk of the working
// directory renamed their old names back, from that walk's journal.
#pragma once

#include <string>

#include "journal/journal_index.h"

namespace modprep {

/// Opens the directory `path` of a journal ("." or "./a/b") from the
/// working directory with the walk's opener, none of its components
/// followed if it is a link. Returns the descriptor, or -1 with errno set
/// (ENOTDIR for a link).
int open_journal_dir(const std::string& path);

/// Finds the newest journal of the working directory (by its device and
/// inode) not undone yet, asks whether to undo it and, on a yes, undoes it.
/// Every journal passed over, and a directory with none, gets a warning.
/// Throws what askfor() passes out.
void ask_undo();

/// The question of the undo of `journal`: how many names (`names`), which
/// directory, and the walk's date.
std::string undo_question(const JournalIndex& journal, std::size_t names);

/// Gives every entry of `journal`, open as `fd` and indexed as `index`,
/// that is still under its lower-case name, with the inode and device
/// recorded, its old name back: deepest directories first, each opened
/// from the working directory without following a link, reading the moves
/// of one directory at a time, each moved as the walk moves, never
/// replacing an entry. Warns of every entry it cannot give its name back.
/// Returns the number of entries renamed. Throws Unix_error "rename" when
/// an entry is stranded under the temporary name.
std::size_t undo_moves(int fd, const JournalIndex& index);

}  // namespace modprep
