#include "move/move.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/entry_id.h"
#include "common/retry.h"
#include "common/unique_fd.h"
#include "move/move_answers.h"
#include "move/move_without_flag.h"

namespace modprep {

namespace {

// Removes the second name or the placeholder that this run put under the
// temporary name of `tmp_dir`, which it still holds: no other run can have
// put anything there since. Returns 0, or the error when it stays.
int remove_own_tmp_entry(int tmp_dir, bool is_dir) {
  return unlinkat(tmp_dir, kTmpName, is_dir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// What one move to the temporary name met on its way.
struct Trial {
  FlagAnswer flag = FlagAnswer::kNotAsked;
  bool links_refused = false;  // by the file system: a placeholder took the name instead
};

// The way of the file system after a move to the temporary name that met
// `trial` and `moved` or not, known as `before` until then. A way is taken
// only for what the file system refused, never for what was one entry's.
MoveWay way_found(MoveWay before, const Trial& trial, bool moved) {
  if (before == MoveWay::kFlag || before == MoveWay::kPlaceholders) return before;
  // Only once a move has worked without links: a refusal that this way
  // meets as well was one of the entry's, not of the file system's.
  if (moved && trial.links_refused) return MoveWay::kPlaceholders;
  if (before == MoveWay::kLinks) return before;
  if (trial.flag == FlagAnswer::kWorked) return MoveWay::kFlag;
  if (trial.flag == FlagAnswer::kRefused) return MoveWay::kLinks;
  if (trial.flag == FlagAnswer::kMaybeRefused && moved) return MoveWay::kLinks;
  return before;
}

// Moves `name` of `dir` to the temporary name of `tmp_dir` without the flag,
// in the way `way`: as a second name that then loses its first, or onto an
// empty placeholder.
MoveResult to_tmp_without_flag(MoveWay way, int tmp_dir, int dir, const char* name,
                               const struct stat& st, Trial& trial) {
  bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir && way != MoveWay::kPlaceholders) {
    // A second name under the temporary name, refused when it is taken;
    // then the old name goes.
    if (linkat(dir, name, tmp_dir, kTmpName, 0) == 0) {
      if (unlinkat(dir, name, 0) == 0) return {};
      int err = errno;
      // Gone from its own name meanwhile, the temporary name is its only one.
      if (!second_name_of(dir, name, st)) return {};
      // The entry keeps its own name; its second name goes again.
      int stray = remove_own_tmp_entry(tmp_dir, false);
      return {.err = err, .stray_err = stray, .stray_is_link = true};
    }
    int err = errno;
    LinkAnswer answer = link_answer(err, st);
    if (answer == LinkAnswer::kFailed) return {.err = err};
    trial.links_refused = answer == LinkAnswer::kRefusedHere;
  }
  // An empty placeholder of the entry's kind takes the name, refused when it
  // is taken, and the entry is renamed onto this run's own placeholder. The
  // temporary name is short, so no file system's emulation of replacing
  // fails on its length.
  if (int err = make_placeholder(tmp_dir, kTmpName, is_dir); err != 0) return {.err = err};
  if (renameat(dir, name, tmp_dir, kTmpName) == 0) return {};
  int err = errno;
  return {.err = err, .stray_err = remove_own_tmp_entry(tmp_dir, is_dir), .stray_is_link = false};
}

// Moves `name` of `dir` to the temporary name of `tmp_dir` in the way `way`,
// noting in `trial` what the file system refused. `hook`, when set, is told
// of the way without the flag before a move that way follows a refusal.
MoveResult try_to_tmp(MoveWay way, int tmp_dir, int dir, const char* name, const struct stat& st,
                      Trial& trial, const std::function<void(MoveWay)>& hook) {
  if (way == MoveWay::kUnknown || way == MoveWay::kFlag) {
    if (renameat2(dir, name, tmp_dir, kTmpName, RENAME_NOREPLACE) == 0) {
      trial.flag = FlagAnswer::kWorked;
      return {};
    }
    int err = errno;
    trial.flag = flag_answer(err);
    if (way == MoveWay::kFlag || trial.flag == FlagAnswer::kFailed) return {.err = err};
    // Links first, then placeholders: a way that may make placeholders.
    if (hook) hook(MoveWay::kLinks);
  }
  return to_tmp_without_flag(way, tmp_dir, dir, name, st, trial);
}

// Whether the entry under the temporary name of `tmp_dir` is still the one
// of status `st` that this run moved there: kRenamed when it is, kReplaced
// when another program has put its own there, kUnchecked when the name's
// status cannot be had (a missing name included: what the query says is
// all that is known of it).
EntryMove check_tmp(int tmp_dir, const struct stat& st) {
  struct stat now;
  if (fstatat(tmp_dir, kTmpName, &now, AT_SYMLINK_NOFOLLOW) != 0)
    return {.end = EntryEnd::kUnchecked, .step = EntryStep::kToTarget, .err = errno, .left = {}};
  if (same_entry(now, st)) return {};
  return {
      .end = EntryEnd::kReplaced, .step = EntryStep::kToTarget, .err = 0, .left = {}, .found = now.st_mode};
}

// The entry stays under the temporary name: its move back failed as `back` tells.
EntryMove stranded(const MoveResult& back) {
  return {.end = EntryEnd::kStranded, .step = EntryStep::kToTarget, .err = back.err, .left = back};
}

}  // namespace

MoveResult Mover::move_between(int from, const char* name, int to, const char* to_name,
                               const struct stat& st) {
  MoveWay way = this->way(st.st_dev);
  MoveResult result;
  if (way == MoveWay::kFlag || way == MoveWay::kUnknown) {
    result.err = renameat2(from, name, to, to_name, RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (result.err != 0 && way == MoveWay::kUnknown && flag_answer(result.err) != FlagAnswer::kFailed)
      result = move_without_flag(MoveWay::kLinks, from, name, to, to_name, st);
  } else {
    result = move_without_flag(way, from, name, to, to_name, st);
  }
  // A move cut short left the file under both names: the new one holds.
  if (result.err == EEXIST && second_name_of(to, to_name, st)) {
    if (unlinkat(from, name, 0) != 0) return {.err = errno};
    return {};
  }
  return result;
}

void Mover::choose(dev_t dev, MoveWay way) {
  for (auto& [known, chosen] : ways_)
    if (known == dev) {
      chosen = way;
      return;
    }
  ways_.emplace_back(dev, way);
}

// The walk's and the undo's one move of an entry; never throws. Before either
// move out of the temporary name, the entry there is checked to be `st`'s.
EntryMove Mover::move_to(int dir, const char* name, const char* target, const struct stat& st) {
  MoveResult first = to_tmp(dir, name, st);
  if (first.err != 0)
    return {.end = EntryEnd::kKept, .step = EntryStep::kToTmp, .err = first.err, .left = first};
  // Another program may swap the entry for its own between two moves: what
  // is not this run's is never moved on, nor back.
  if (EntryMove checked = check_tmp(tmp_dir_, st); checked.end != EntryEnd::kRenamed)
    return checked;
  return move_on(dir, name, target, st);
}

// `st` may be older than the entry's last change, or than the entry now
// under its name. The query under the temporary name tells: what is there
// was `name` a moment ago, so it goes back there unless it is `st` whole.
EntryMove Mover::move_recorded(int dir, const char* name, const char* target, const Status& st,
                               Status& now) {
  MoveResult first = to_tmp(dir, name, st);
  if (first.err != 0)
    return {.end = EntryEnd::kKept, .step = EntryStep::kToTmp, .err = first.err, .left = first};
  if (int err = query_status(tmp_dir_, kTmpName, AT_SYMLINK_NOFOLLOW, now); err != 0)
    return {.end = EntryEnd::kUnchecked, .step = EntryStep::kToTarget, .err = err, .left = {}};
  if (entry_id(now) == entry_id(st)) return move_on(dir, name, target, st);
  MoveResult back = from_tmp(dir, name, now);
  if (back.err != 0) return stranded(back);
  return {.end = EntryEnd::kChanged, .step = EntryStep::kToTmp, .left = back};
}

EntryMove Mover::move_on(int dir, const char* name, const char* target, const struct stat& st) {
  MoveResult second = from_tmp(dir, target, st);
  if (second.err == 0 && second.stray_err == 0) return {};
  if (second.err == 0)
    return {.end = EntryEnd::kRenamedLeft,
            .step = EntryStep::kToTarget,
            .left = second,
            .left_at_target = true};
  if (EntryMove checked = check_tmp(tmp_dir_, st); checked.end != EntryEnd::kRenamed) {
    checked.left = second;
    checked.left_at_target = true;
    return checked;
  }
  MoveResult back = from_tmp(dir, name, st);
  if (back.err != 0) return stranded(back);
  // A placeholder left under the new name, or else one left by the move
  // back under the entry's own name.
  bool at_target = second.placeholder_err != 0 || second.stray_err != 0;
  return {.end = EntryEnd::kKept,
          .step = EntryStep::kToTarget,
          .err = second.err,
          .left = at_target ? second : back,
          .left_at_target = at_target};
}

MoveResult Mover::to_tmp(int dir, const char* name, const struct stat& st) {
  MoveWay before = way(st.st_dev);
  Trial trial;
  MoveResult result = try_to_tmp(before, tmp_dir_, dir, name, st, trial, way_hook_);
  // The one place where a way is chosen.
  MoveWay after = way_found(before, trial, result.err == 0);
  if (after != before) choose(st.st_dev, after);
  return result;
}

// The way may not be found out yet on this file system: where the flag is
// refused, the way without it is taken, as to_tmp would have.
MoveResult Mover::leftover_from_tmp(int dir, const char* name, const struct stat& st) {
  MoveResult result = from_tmp(dir, name, st);
  if (way(st.st_dev) != MoveWay::kUnknown ||
      (result.err != EINVAL && result.err != ENOSYS && result.err != EPERM))
    return result;
  // No flag here: the way without it, as the walk's.
  choose(st.st_dev, MoveWay::kLinks);
  return from_tmp(dir, name, st);
}

// Without the flag a file takes the name as a hard link, or as an empty
// placeholder that it is then renamed onto; a directory takes a name found
// free, so it may replace only an empty directory that another program made
// there in the moment between the look and the rename.
MoveResult Mover::from_tmp(int dir, const char* name, const struct stat& st) {
  MoveWay way = this->way(st.st_dev);
  bool is_dir = S_ISDIR(st.st_mode);
  if (way == MoveWay::kFlag || way == MoveWay::kUnknown) {
    if (renameat2(tmp_dir_, kTmpName, dir, name, RENAME_NOREPLACE) == 0) return {};
    return {.err = errno};
  }
  if (!is_dir && way == MoveWay::kLinks) {
    if (linkat(tmp_dir_, kTmpName, dir, name, 0) == 0) {
      // The entry has its new name; should its name under the temporary
      // name not go, it stays a second name of the entry.
      int stray = remove_own_tmp_entry(tmp_dir_, false);
      return {.stray_err = stray, .stray_is_link = stray != 0};
    }
    int err = errno;
    if (link_answer(err, st) == LinkAnswer::kFailed) return {.err = err};
  }
  if (!is_dir) {
    // Without hard links, an empty placeholder takes the name, refused when
    // it is taken, and the file is renamed onto it. No file system that
    // emulates replacing badly for long names lacks hard links.
    if (int err = make_placeholder(dir, name, false); err != 0) return {.err = err};
    if (renameat(tmp_dir_, kTmpName, dir, name) == 0) return {};
    // The placeholder is this run's, made a moment ago while it holds the
    // temporary name.
    MoveResult result{.err = errno};
    if (unlinkat(dir, name, 0) != 0) result.placeholder_err = errno;
    return result;
  }
  // The run holds the temporary name, so no other run is moving anything:
  // the new name needs only to be free. A plain rename to a free name works
  // at every length, where a file system's emulation of replacing may not;
  // and a directory can replace nothing but an empty directory.
  struct stat there;
  if (fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0) return {.err = EEXIST};
  if (errno != ENOENT) return {.err = errno};
  if (renameat(tmp_dir_, kTmpName, dir, name) != 0) return {.err = errno};
  return {};
}

}  // namespace modprep
