// One entry of an undo: held against its journal's record, and given its
// old name back as the walk moved it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "journal/journal_index.h"
#include "move/move.h"

namespace modprep {

/// How the undo of an entry of the journal ended.
enum class UndoEnd {
  kRenamed,       // given its old name back
  kUnderOldName,  // under its old name already: the walk never reached it, or an undo gave it back
  kGone,          // not under its lower-case name with its identity: nothing can give it back
  kKept,          // kept under its lower-case name, for a retry
  kTmpTaken,      // kept as the temporary name is taken, which stops the undo
};

/// What an undo knows of its journal's entries as it goes.
struct UndoSeen {
  /// The directories of the journal, with no birth time recorded, of which
  /// no entry that the walk recorded is the walk's any more: made again
  /// since on the same number, they are not taken for the walk's.
  std::vector<EntryId> distrusted;
  bool distrusts(const Status& met) const;

  /// The directories that a walk's merge removed and the undo made again:
  /// each recorded identity with the one it has now (none yet when only
  /// counting).
  std::vector<std::pair<EntryId, std::optional<EntryId>>> remade;
  /// The entries that the walk's merges moved: their merges' undo gives
  /// them back, wherever an undo cut short left them.
  std::vector<EntryId> merged;
  /// The entries that the walk set aside: their set-asides' undo puts them back.
  std::vector<EntryId> set_aside;
  /// Of the entries merged, the directories, each with the path it was moved from.
  std::vector<std::pair<EntryId, std::string>> merged_dirs;
  /// When the walk started, and the directory where it stopped ("" when it
  /// ended): an empty file of this user made since under the name of an
  /// entry of its merges, where a move of it was cut short, is that move's
  /// placeholder.
  std::int64_t walk_start = 0;
  std::string stopped_in;
  /// The set-aside path of the last aside record of the merges of
  /// `stopped_in`: only there can the walk have left the placeholder of a
  /// set-aside cut short. Empty when it ended.
  std::string last_aside_to;
  /// Whether the journal's last undo was cut short: an empty file of this
  /// user made since the walk under the name an entry set aside goes back
  /// to is that undo's placeholder.
  bool undo_cut = false;

  /// Whether the entry of status `met`, under its lower-case name, is the
  /// one recorded as `recorded`: is_recorded(), and not a directory distrusted.
  bool takes(const EntryId& recorded, const Status& met) const;
  /// As takes(), or `met` is the directory made again in the place of `recorded`.
  bool takes_merged(const EntryId& recorded, const Status& met) const;
  /// Whether the undo makes again the directory recorded as `recorded`; when only counting, it
  /// would.
  bool remakes(const EntryId& recorded) const;
};

/// Whether the entry recorded as `recorded` is under its old name
/// `old_name` in the directory open as `dfd`: one the walk never reached.
/// Nothing is renamed for it, so its number and kind do.
bool has_old_name(int dfd, const std::string& old_name, const EntryId& recorded);

/// Whether the directory open as `dfd` holds, under its lower-case or its
/// old name, an entry of `moves` that is the walk's (is_recorded(), and not
/// a directory `seen` distrusts); true when `moves` has none.
bool holds_walks_entry(int dfd, const DirMoves& moves, const UndoSeen& seen);

/// Writes to the journal `fd`, before the undo gives back a name in the
/// directory `path`, open as `dfd`, of status `dir_st`, moved there in the
/// way `way`, what it is about to give back: the entries of `moves` with a
/// capital in their old names that are under their lower-case names, each
/// with its identity now, so that what a kill leaves between two names is
/// known. Returns false with errno set when it cannot be written.
bool journal_undo_dir(int fd, int dfd, const Status& dir_st, JournalWay way,
                      const std::string& path, const DirMoves& moves);

/// Gives the entry `old_name` of the directory `dir`, open as `dfd`, its
/// old name back when it still has its lower-case name and is the entry
/// recorded as `recorded` (seen.takes()); warns
/// when it is gone, renamed or replaced since. Moves it as the walk moves
/// an entry; throws Unix_error "rename" when it is stranded under the
/// temporary name.
UndoEnd undo_entry(Mover& mover, int dfd, const IndexedDir& dir, const std::string& old_name,
                   const EntryId& recorded, const UndoSeen& seen);

/// For the question: what undo_entry() would come to, deciding alike but
/// moving and warning of nothing. kRenamed for an entry it would give its
/// old name back (noted as renamed), kKept for one whose status cannot be
/// had; else kUnderOldName or kGone, told apart only when
/// `look_under_old_name`.
UndoEnd foresee_entry(int dfd, const std::string& old_name, const EntryId& recorded,
                      const UndoSeen& seen, bool look_under_old_name);

}  // namespace modprep
