// Moving an entry through the temporary name without ever replacing another
// entry, on every file system.
//
// The temporary name in the working directory is a lock: it is taken with a
// call that refuses a taken name, and while a run holds it no other run can
// move anything. So only the move onto the temporary name needs a call that
// refuses by itself; the moves out of it need only find their target free.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <utility>
#include <vector>

#include "common/tmp_name.h"

namespace modprep {

/// How a file system gives an entry a name that must be free.
enum class MoveWay {
  kUnknown,       // not found out yet
  kFlag,          // renameat2 with RENAME_NOREPLACE
  kLinks,         // the flag is refused: hard links for files, placeholders for directories
  kPlaceholders,  // the flag and hard links are refused: placeholders for every kind
};

/// What became of one move. The entry has its new name when `err` is 0, and
/// keeps its old one otherwise.
struct MoveResult {
  int err = 0;
  /// Non-zero when something of this move stays under the temporary name,
  /// and why it could not be removed: a second name of the entry (`link`
  /// true) or an empty placeholder.
  int stray_err = 0;
  bool stray_is_link = false;
  /// Non-zero when an empty placeholder that this move made under the new
  /// name stays there, and why it could not be removed.
  int placeholder_err = 0;
};

/// What became of an entry's move to a new name.
enum class EntryEnd {
  kRenamed,      // it has its new name, and nothing is left
  kKept,         // it keeps its own name (`step` says which move was refused, `err` why)
  kRenamedLeft,  // it has its new name, and `left` tells what stays
  kStranded,     // it stays under the temporary name: its move back failed with `err`
  /// Another program put an entry of its own (`found` its mode) under the
  /// temporary name after this one's move there: it is not moved on.
  kReplaced,
  /// Whether the entry under the temporary name is still this one cannot
  /// be told (`err`, ENOENT when the name is gone), so nothing is moved on.
  kUnchecked,
};

/// The move refused for an entry that keeps its name.
enum class EntryStep { kToTmp, kToTarget };

/// The outcome of Mover::move_to: how it ended, and what it left where.
struct EntryMove {
  EntryEnd end = EntryEnd::kRenamed;
  /// For kKept: the move that was refused.
  EntryStep step = EntryStep::kToTmp;
  /// Why it keeps its name (kKept), or why its move back failed (kStranded).
  int err = 0;
  /// What stays of the move that tells it: a second name or placeholder
  /// under the temporary name, or an empty placeholder under a name of the
  /// entry's directory (`left_at_target`: the new one, else its own).
  MoveResult left;
  bool left_at_target = false;
  /// For kReplaced: the mode of the entry found under the temporary name.
  mode_t found = 0;
};

/// Moves entries without replacing, choosing the way once per file system.
class Mover {
 public:
  /// Moves through the temporary name of the open directory `tmp_dir`: the
  /// working directory's, unless a leftover of a run started elsewhere is
  /// put back.
  explicit Mover(int tmp_dir = AT_FDCWD) : tmp_dir_(tmp_dir) {}

  /// Moves `name` of the open directory `dir`, whose status is `st`, to
  /// `target` of `dir` through the temporary name; when `target` is
  /// refused, moves it back to `name`. Before either move out of the
  /// temporary name, checks that the entry there is still the one of `st`.
  /// The walk's and the undo's one move of an entry. Never throws.
  EntryMove move_to(int dir, const char* name, const char* target, const struct stat& st);

  /// Moves `name` of the open directory `dir`, whose status is `st`, to the
  /// temporary name. Refused with EEXIST when the temporary name is taken.
  MoveResult to_tmp(int dir, const char* name, const struct stat& st);

  /// Moves the entry under the temporary name, moved there by to_tmp with
  /// the same `st`, to `name` of `dir`. Refused with EEXIST when `name` is
  /// taken. Without the flag a file takes the name as a hard link, or as
  /// an empty placeholder that it is then renamed onto; a directory takes a
  /// name found free, so it may replace only an empty directory that
  /// another program made there in the moment between the look and the
  /// rename.
  MoveResult from_tmp(int dir, const char* name, const struct stat& st);

  /// Moves an entry that another run left under the temporary name to
  /// `name` of `dir`, as from_tmp does; where the flag is refused it finds
  /// out the way without it, as to_tmp would have.
  MoveResult leftover_from_tmp(int dir, const char* name, const struct stat& st);

  /// The way chosen for the file system `dev`, kUnknown until one is.
  MoveWay way(dev_t dev) const {
    // Inline: every move asks, and a walk meets one file system or a few.
    for (const auto& [known, way] : ways_)
      if (known == dev) return way;
    return MoveWay::kUnknown;
  }

 private:
  /// The tests' seam (move_test.cc), which may take a way without finding it out.
  friend struct MoverTesting;
  /// Takes `way` for the file system `dev`; only to_tmp finds one out.
  void choose(dev_t dev, MoveWay way);

  int tmp_dir_;
  std::vector<std::pair<dev_t, MoveWay>> ways_;
};

}  // namespace modprep
