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

#include <functional>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "common/tmp_name.h"
#include "move/move_way.h"

namespace modprep {

/// What became of an entry's move to a new name.
enum class EntryEnd {
  kRenamed,      // it has its new name, and nothing is left
  kKept,         // it keeps its own name (`step` says which move was refused, `err` why)
  kRenamedLeft,  // it has its new name, and `left` tells what stays
  kStranded,     // it stays under the temporary name: its move back failed with `err`
  kReplaced,     // another program's entry (`found` its mode) took its place there: not moved on
  kUnchecked,    // whether the temporary name still holds it cannot be told (`err`): not moved on
  kChanged,      // move_recorded(): not the status recorded, so moved back under its own name
};

/// The move refused for an entry that keeps its name.
enum class EntryStep { kToTmp, kToTarget };

/// The outcome of Mover::move_to: how it ended, and what it left where.
struct EntryMove {
  EntryEnd end = EntryEnd::kRenamed;
  EntryStep step = EntryStep::kToTmp;  // kKept: the move that was refused
  int err = 0;                         // why it was kept, stranded or left unchecked
  MoveResult left;                     // what stays, as the move that left it tells
  bool left_at_target = false;         // its placeholder is under the new name, not the entry's own
  mode_t found = 0;                    // kReplaced: the mode of what took the temporary name
};

/// Moves entries without replacing, choosing the way once per file system.
class Mover {
 public:
  /// Moves through the temporary name of `tmp_dir`, the working directory's but for a leftover's.
  explicit Mover(int tmp_dir = AT_FDCWD) : tmp_dir_(tmp_dir) {}

  /// Moves `name` of `dir`, of status `st`, to `target` through the temporary name, or back.
  EntryMove move_to(int dir, const char* name, const char* target, const struct stat& st);

  /// As move_to(), for an entry whose status `st` was taken earlier, for its record: what the
  /// temporary name then holds must have that status whole, else it goes back to `name`
  /// (kChanged) with its status now in `now`.
  EntryMove move_recorded(int dir, const char* name, const char* target, const Status& st,
                          Status& now);

  /// Moves `name` of `dir`, of status `st`, to the temporary name; EEXIST when that is taken.
  MoveResult to_tmp(int dir, const char* name, const struct stat& st);

  /// Moves what to_tmp() moved with `st` to `name` of `dir`; EEXIST when `name` is taken.
  MoveResult from_tmp(int dir, const char* name, const struct stat& st);

  /// Moves what another run left under the temporary name to `name` of `dir`, as from_tmp().
  MoveResult leftover_from_tmp(int dir, const char* name, const struct stat& st);

  /// Moves `name` of `from`, of status `st`, straight to `to_name` of the
  /// directory `to`, never onto an existing entry, in the way found for its
  /// file system (the flag where none is found yet). A file that already
  /// has `to_name` as a second name, as a move cut short between its link
  /// and its unlink leaves it, only loses `name`. EEXIST when `to_name` is
  /// taken by another entry; stray_err when a second name made stays.
  MoveResult move_between(int from, const char* name, int to, const char* to_name,
                          const struct stat& st);

  /// Calls `hook` with the way that a move to the temporary name takes
  /// when it first finds the flag refused on a file system, before it moves
  /// anything that way: a walk writes the way down first.
  void before_way_without_flag(std::function<void(MoveWay)> hook) { way_hook_ = std::move(hook); }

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
  /// The rest of a move once the temporary name was checked to hold the entry of status `st`.
  EntryMove move_on(int dir, const char* name, const char* target, const struct stat& st);

  int tmp_dir_;
  std::vector<std::pair<dev_t, MoveWay>> ways_;
  std::function<void(MoveWay)> way_hook_;
};

}  // namespace modprep
