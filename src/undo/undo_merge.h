// The undo of a walk's merges in one directory: every entry moved into the
// directory that had the lower-case name goes back into the directory it
// came from, which is made again, with its mode, where the merge removed it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "journal/journal_index.h"
#include "move/move.h"
#include "undo/undo_entry.h"

namespace modprep {

/// What undo_merges() did, or would do.
struct MergesUndone {
  std::size_t moved_back = 0;  // entries moved back, or to be
  bool whole = true;           // false when an entry found there could not be moved back
  /// The names in the directory of the directories merged from it: the
  /// walk never renamed them, and only the merges' undo gives them back.
  std::vector<std::string> merged;
  /// The aside records of the directory's own entries, in the order
  /// written: put back once its entries have their old names.
  std::vector<JournalRecord> dir_asides;
};

/// Notes in `seen` every entry that the merges of `index`, of the journal
/// `fd`, moved, and every entry that its walk set aside.
void note_merged_entries(int fd, const JournalIndex& index, UndoSeen& seen);

/// Takes back the merges of the directory `dir` of the journal `fd`, open
/// as `dfd`, last step first: a directory removed is made again, each
/// entry still under the name it was moved to, or that name in lower case,
/// with its identity (seen.takes(), or a directory remade since), moved
/// back, as the walk moves, never onto an entry. Warns of each it cannot.
/// The directory merged into is found under its name then, in lower case,
/// or under the old name that `moves`, the directory's, give it (an undo
/// cut short gave it back). An entry that a merge set aside is put back
/// in its turn (undo_aside.h). With no `mover` it only counts, deciding alike.
MergesUndone undo_merges(Mover* mover, int fd, const IndexedDir& dir, const DirMoves& moves,
                         int dfd, UndoSeen& seen);

}  // namespace modprep
