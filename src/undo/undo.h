// modprep --undo: gives the entries that the newest walk of the working
// directory renamed their old names back, from that walk's journal. The
// run asks its question: this unit finds what it would give back, and acts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "journal/journal_index.h"

namespace modprep {

/// The journal that an undo would play back, as found in the store.
struct UndoJournal {
  UniqueFd fd;        // open for reading and appending, not locked
  std::string path;   // for warnings, its controls escaped
  JournalIndex index;
  std::size_t names = 0;  // the names it would give back
};

/// What undo_moves() did.
struct UndoneMoves {
  std::size_t renamed = 0;  // the entries given their old names back
  /// Whether every entry moved has its old name again or is gone for good
  /// (neither under its lower-case name with its identity nor under its
  /// old name: nothing can give it back).
  bool whole = true;
};

/// Finds the newest journal of the working directory (by its device and
/// inode) not undone yet, once no other walk or undo of the directory is at
/// work (a wait is said once). Every journal passed over, and a directory
/// with none, gets a warning; none is returned then. Throws Unix_error
/// "stat" when the working directory's status cannot be queried.
std::optional<UndoJournal> find_undo_journal();

/// The names that undo_moves() would give back from the journal open as
/// `fd`, indexed as `index`: its entries still under their lower-case
/// names with their identities, each taken by the undo's own decisions,
/// with nothing moved. None when the journal cannot be read.
std::optional<std::size_t> names_to_give_back(int fd, const JournalIndex& index);

/// The question of the undo of `journal`: how many names (`names`), which
/// directory, and the walk's date.
std::string undo_question(const JournalIndex& journal, std::size_t names);

/// Undoes `journal`: locks it (a warning, and nothing renamed, when another
/// run holds it or has undone it since it was found), puts right what a
/// walk left under the temporary name, takes its directory's lock
/// exclusively (waiting out a walk or undo of it begun since, said once),
/// gives the names back (undo_moves) and marks the
/// journal as undone when every name is back (a warning when it cannot
/// be, or when not every name is back). Throws Unix_error "opendir" or
/// "flock" when the directory cannot be locked, and what undo_moves()
/// throws.
void undo_journal(const UndoJournal& journal);

/// Gives every entry of `journal`, open as `fd` and indexed as `index`,
/// that is still under its lower-case name, with the inode and device
/// recorded, its old name back: deepest directories first, each opened
/// from the working directory without following a link, reading the moves
/// of one directory at a time, each moved as the walk moves, never
/// replacing an entry. Warns of every entry it cannot give its name back;
/// stops at the first refusal of the temporary name, with one warning.
/// Throws Unix_error "rename" when an entry is stranded under the
/// temporary name.
UndoneMoves undo_moves(int fd, const JournalIndex& index);

}  // namespace modprep
