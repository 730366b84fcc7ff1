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
  JournalWriter* journal;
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
void journal_merge(const Merge& merge, const Side& from, const Status& from_st, const Side& into,
                   const std::vector<std::pair<std::string, Status>>& entries) {
  if (!merge.journal || !merge.journal->active()) return;
  merge.journal->note_merged();
  merge.journal->begin_merge(entry_id(from_st), from_st.st_mode & 07777, from.path, into.path);
  for (const auto& [name, st] : entries) merge.journal->add_into(entry_id(st), name);
  merge.journal->write_block();
}

bool merge_level(const Merge& merge, const Side& from, const Status& from_st, const Side& into);

// Moves the entry `name` of status `st` of `from_fd` to that name of
// `into_fd` with the signals held back, or, with `onto` (an empty
// placeholder a walk cut short made for it there), renames it onto that,
// checked again right before. Returns 0 or the error.
MoveResult move_in(const Merge& merge, int from_fd, int into_fd, const std::string& name,
                   const Status& st, const struct stat* onto) {
  SignalHold hold;
  if (!hold.held()) return {.err = errno};
  if (!onto) return merge.mover.move_between(from_fd, name.c_str(), into_fd, name.c_str(), st);
  struct stat now;
  if (fstatat(into_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return {.err = errno};
  if (!same_entry(now, *onto)) return {.err = EEXIST};
  return {.err = renameat(from_fd, name.c_str(), into_fd, name.c_str()) == 0 ? 0 : errno};
}

// Moves the entry `name` of status `st` from `from` (open as `from_fd`) into
// `into` (open as `into_fd`), or merges it there when both are
// directories. Returns true when it is gone from `from`; warns otherwise.
bool merge_entry(const Merge& merge, int from_fd, const Side& from, int into_fd, const Side& into,
                 const std::string& name, const Status& st) {
  std::string path = from.path + "/" + name, there_path = into.path + "/" + name;
  MoveResult moved = move_in(merge, from_fd, into_fd, name, st, nullptr);
  struct stat there;
  bool taken = moved.err == EEXIST &&
               fstatat(into_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken && decide_pair(st, there).end == PairEnd::kMerge)
    return merge_level(merge, {from_fd, name.c_str(), path}, st,
                       {into_fd, name.c_str(), there_path});
  // A walk cut short between the placeholder and the rename: this one ends the move.
  if (taken && is_merge_placeholder(from.path, into.path, name, st, there))
    moved = move_in(merge, from_fd, into_fd, name, st, &there);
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
  for (const auto& [name, st] : entries)
    all_gone = merge_entry(merge, from_fd.get(), from, into_fd.get(), into, name, st) && all_gone;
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

bool merge_dirs(Mover& mover, JournalWriter* journal, int dfd, const std::string& dir,
                const char* from_name, const Status& from_st, const char* into_name) {
  Merge merge{mover, journal};
  return merge_level(merge, {dfd, from_name, dir + "/" + from_name}, from_st,
                     {dfd, into_name, dir + "/" + into_name});
}

}  // namespace modprep
