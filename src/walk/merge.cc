#include "walk/merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/retry.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_writer.h"
#include "leftover/merge_leftover.h"
#include "move/signal_hold.h"
#include "walk/dir_entries.h"
#include "walk/pair_decision.h"

namespace modprep {

namespace {

// One side of a merge: a directory named `name` in the directory `parent`,
// known as `path` in warnings and in the journal.
struct Side {
  int parent;
  const char* name;
  std::string path;
};

// What a merge keeps for all of its levels.
struct Merge {
  Mover& mover;
  SetAside& aside;
  JournalWriter* journal;
};

// One level of a merge: `from`, of status `from_st`, open as `from_fd`,
// merged into `into`, open as `into_fd`.
struct Level {
  const Side& from;
  const Status& from_st;
  int from_fd;
  const Side& into;
  int into_fd;
};

// Opens the directory `side` without following a link.
UniqueFd open_side(const Side& side) {
  return UniqueFd(repeat_interrupted([&] {
    return openat(side.parent, side.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

// The entries of the directory open as `fd`, "." and ".." left out, each
// with its status. Returns the error that keeps any from being read, or 0.
int list_entries(int fd, std::vector<std::pair<std::string, Status>>& entries) {
  UniqueFd listing(
      repeat_interrupted([&] { return openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!listing) return errno;
  bool whole = for_each_entry(listing.get(), [&](const char* name, unsigned char) {
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
      entries.emplace_back(name, Status{});
    return true;
  });
  int err = whole ? 0 : errno;
  listing.reset();
  for (auto& [name, st] : entries)
    if (err == 0) err = query_status(fd, name.c_str(), AT_SYMLINK_NOFOLLOW, st);
  return err;
}

// Writes the merge of `from` into `into` and its entries to the journal,
// before the first of them moves.
// Each entry's change time is kept, for a set-aside that meets it later.
void journal_merge(const Merge& merge, const Side& from, const Status& from_st, const Side& into,
                   const std::vector<std::pair<std::string, Status>>& entries) {
  for (const auto& [name, st] : entries) note_merge_move(merge.aside, st);
  if (!merge.journal || !merge.journal->active()) return;
  merge.journal->note_merged();
  merge.journal->begin_merge(entry_id(from_st), from_st.st_mode & 07777, from.path, into.path);
  for (const auto& [name, st] : entries) merge.journal->add_into(entry_id(st), name);
  merge.journal->write_block();
}

// Moves the entry `name` of status `st` from the level's `from` into its
// `into` with the signals held back, or, with `onto` (an empty placeholder
// a walk cut short made for it there), renames it onto that, checked again
// right before. Returns 0 or the error.
MoveResult move_in(const Merge& merge, const Level& level, const std::string& name,
                   const Status& st, const struct stat* onto = nullptr) {
  SignalHold hold;
  if (!hold.held()) return {.err = errno};
  const char* at = name.c_str();
  if (!onto) return merge.mover.move_between(level.from_fd, at, level.into_fd, at, st);
  struct stat now;
  if (fstatat(level.into_fd, at, &now, AT_SYMLINK_NOFOLLOW) != 0) return {.err = errno};
  if (!same_entry(now, *onto)) return {.err = EEXIST};
  return {.err = renameat(level.from_fd, at, level.into_fd, at) == 0 ? 0 : errno};
}

// Two entries `name` of status `st` in the level's `from` and `there` in
// its `into`, neither a directory nor a link: the later ends in `into`,
// the earlier set aside. Returns the error of the move in (EEXIST when
// both stay, warned of), 0 when the entry is gone from `from`.
int settle_pair(const Merge& merge, const Level& level, const std::string& name, const Status& st,
                const Status& there) {
  std::string path = level.from.path + "/" + name, there_path = level.into.path + "/" + name;
  std::string taken = shown_path(path) + ": not moved into " + shown_path(level.into.path) +
                      ": " + shown_path(there_path) + " already exists";
  PairTimes times{changed_before(merge.aside, st, nullptr),
                  changed_before(merge.aside, there, nullptr), merge.journal->cwd().dev};
  PairDecision decision = decide_pair(st, there, &times);
  if (decision.end == PairEnd::kBothKept) {
    warn(taken + ", and " + decision.why + "; both keep their names");
    return EEXIST;
  }
  bool this_one = decision.end == PairEnd::kSetAsideEntry;
  int err = this_one ? set_aside(merge.mover, merge.aside, level.from_fd, level.from.path,
                                 name.c_str(), st)
                     : set_aside(merge.mover, merge.aside, level.into_fd, level.into.path,
                                 name.c_str(), there);
  if (err != 0)
    warn(with_reason(taken + ", and the older cannot be set aside", err) +
         "; both keep their names");
  if (err != 0 || this_one) return err == 0 ? 0 : EEXIST;
  // Its move in is recorded again after the set-aside, which the undo
  // takes back after it.
  merge.journal->begin_merge(entry_id(level.from_st), level.from_st.st_mode & 07777,
                             level.from.path, level.into.path);
  merge.journal->add_into(entry_id(st), name);
  merge.journal->write_block();
  return move_in(merge, level, name, st).err;
}

bool merge_level(const Merge& merge, const Side& from, const Status& from_st, const Side& into);

// Moves the entry `name` of status `st` from the level's `from` into its
// `into`, or merges it there when both are directories, or settles the
// pair when neither is a directory nor a link. Returns true when it is
// gone from `from`; warns otherwise.
bool merge_entry(const Merge& merge, const Level& level, const std::string& name,
                 const Status& st) {
  const Side &from = level.from, &into = level.into;
  std::string path = from.path + "/" + name, there_path = into.path + "/" + name;
  MoveResult moved = move_in(merge, level, name, st);
  Status there;
  bool met = moved.err == EEXIST &&
             query_status(level.into_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, there) == 0;
  if (met && decide_pair(st, there).end == PairEnd::kMerge)
    return merge_level(merge, {level.from_fd, name.c_str(), path}, st,
                       {level.into_fd, name.c_str(), there_path});
  // A walk cut short between the placeholder and the rename: this one ends the move.
  if (met && is_merge_placeholder(from.path, into.path, name, st, there))
    moved = move_in(merge, level, name, st, &there);
  else if (met && set_aside_decides(merge.aside, st, there))
    return settle_pair(merge, level, name, st, there) == 0;
  if (moved.stray_err != 0 || moved.placeholder_err != 0)
    warn(shown_path(there_path) + ": " +
         with_reason("an empty file or a spare name that modprep made stays",
                     moved.stray_err ? moved.stray_err : moved.placeholder_err) +
         " (see LEFTOVERS in modprep(1))");
  if (moved.err == 0) return true;
  if (moved.err == EEXIST)
    warn(shown_path(path) + ": not moved into " + shown_path(into.path) + ": " +
         shown_path(there_path) + " already exists; both keep their names");
  else
    warn(shown_path(path) + ": " +
         with_reason("not moved into " + shown_path(into.path), moved.err) + "; it stays in " +
         shown_path(from.path));
  return false;
}

// Merges `from`, of status `from_st`, into `into`: each entry moved in,
// then `from` removed when all have gone. Returns true when it is removed.
bool merge_level(const Merge& merge, const Side& from, const Status& from_st, const Side& into) {
  UniqueFd from_fd = open_side(from);
  Status now;
  int err = !from_fd ? errno : query_status(from_fd.get(), "", AT_EMPTY_PATH, now);
  if (err == 0 && !same_entry(entry_id(now), entry_id(from_st))) err = ENOENT;
  UniqueFd into_fd = err == 0 ? open_side(into) : UniqueFd();
  if (err == 0 && !into_fd) err = errno;
  std::vector<std::pair<std::string, Status>> entries;
  if (err == 0) err = list_entries(from_fd.get(), entries);
  if (err != 0) {
    warn(shown_path(from.path) + ": " +
         with_reason("not merged into " + shown_path(into.path), err) + "; both keep their names");
    return false;
  }
  journal_merge(merge, from, from_st, into, entries);
  bool all_gone = true;
  Level level{from, from_st, from_fd.get(), into, into_fd.get()};
  for (const auto& [name, st] : entries) all_gone = merge_entry(merge, level, name, st) && all_gone;
  if (!all_gone) return false;
  if (merge.journal && merge.journal->active()) {
    // The removal follows this merge's own record again, as a merge one
    // level down may have come between.
    merge.journal->begin_merge(entry_id(from_st), from_st.st_mode & 07777, from.path, into.path);
    merge.journal->add_rmdir();
    merge.journal->write_block();
  }
  if (unlinkat(from.parent, from.name, AT_REMOVEDIR) == 0) return true;
  warn(shown_path(from.path) + ": " +
       with_reason("left empty, as all it held is in " + shown_path(into.path) +
                       ", but it cannot be removed",
                   errno));
  return false;
}

}  // namespace

bool merge_dirs(Mover& mover, SetAside& aside, int dfd, const std::string& dir,
                const char* from_name, const Status& from_st, const char* into_name) {
  Merge merge{mover, aside, aside.journal};
  return merge_level(merge, {dfd, from_name, dir + "/" + from_name}, from_st,
                     {dfd, into_name, dir + "/" + into_name});
}

}  // namespace modprep
