// The undo of a walk's set-asides: each entry that the walk moved into its
// set-aside directory goes back where it was, and the directories made for
// it there go once empty, the set-aside directory itself the last.
#pragma once

#include <cstddef>
#include <string>

#include "journal/journal_index.h"
#include "move/move.h"
#include "undo/undo_entry.h"

namespace modprep {

/// What the undo of set-asides did, or would do.
struct AsidesUndone {
  std::size_t put_back = 0;  // entries put back, or to be
  bool whole = true;         // false when one found set aside could not be put back
};

/// Whether the aside record `aside` of the directory `dir` is of an entry
/// of `dir` itself, not of one of its merges.
bool is_dir_aside(const IndexedDir& dir, const JournalRecord& aside);

/// Notes in `seen` the entry of the aside record `aside` of the directory
/// `dir`: set aside, and, where the walk stopped in `dir`, the last one.
void note_aside(UndoSeen& seen, const IndexedDir& dir, const JournalRecord& aside);

/// Puts the entry of `aside` back from its set-aside name into the
/// directory open as `from_dfd` (FROM's) under `back_name`, where it is
/// still set aside with its identity (seen.takes()), as the walk moves
/// between directories, never onto an entry; then removes each directory
/// above its set-aside name that is empty, up to the set-aside directory.
/// Warns of an entry that is neither set aside nor under `back_name` any
/// more, and of one it cannot put back. An empty placeholder that a move
/// of it cut short left, at its set-aside name (the walk stopped right
/// after recording it) or under `back_name` (the last undo was cut short),
/// goes. With no `mover` it only counts.
void put_back_aside(Mover* mover, const JournalRecord& aside, int from_dfd,
                    const std::string& back_name, const UndoSeen& seen, AsidesUndone& done);

/// Puts back the entries that `asides`, records of `dir` itself (open as
/// `dfd`) of its walk, set aside, the last first, each under its old name
/// in `moves` (or the name it had when set aside, where `moves` has none),
/// as put_back_aside() does.
AsidesUndone undo_dir_asides(Mover* mover, const std::vector<JournalRecord>& asides,
                             const DirMoves& moves, int dfd, const UndoSeen& seen);

}  // namespace modprep
