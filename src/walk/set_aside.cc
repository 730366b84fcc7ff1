#include "walk/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/retry.h"
#include "common/unique_fd.h"
#include "common/warning.h"
#include "journal/journal_writer.h"
#include "move/signal_hold.h"

namespace modprep {

namespace {

// How many names are tried for the set-aside directory, and for an entry in it.
constexpr int kNamesTried = 100;

// The name of the set-aside directory of a walk started at `start`, in
// local time; the `n`th name tried for it has "-n" after it.
std::string dir_name(std::int64_t start, int n) {
  time_t t = static_cast<time_t>(start);
  struct tm tm{};
  char stamp[32] = "";
  if (localtime_r(&t, &tm)) strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = std::string(kSetAsidePrefix) + stamp;
  return n > 1 ? name + "-" + std::to_string(n) : name;
}

// The first name of the set-aside directory that the working directory
// does not hold, "./" before it; empty when none is free.
std::string free_dir_name(const SetAside& aside) {
  struct stat st;
  for (int n = 1; n <= kNamesTried; ++n) {
    std::string name = dir_name(aside.journal->start(), n);
    if (fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return "./" + name;
  }
  return "";
}

// The first of `leaf`, `leaf-2`, ... that the directory `dfd` does not
// hold; empty when none is free.
std::string free_name(int dfd, const std::string& leaf) {
  struct stat st;
  for (int n = 1; n <= kNamesTried; ++n) {
    std::string name = n == 1 ? leaf : leaf + "-" + std::to_string(n);
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return name;
  }
  return "";
}

// Opens the directory `name` of `dfd` without following a link, made first
// (0700): refused when it is there and `must_make`. None, errno set.
UniqueFd open_made(int dfd, const std::string& name, bool must_make) {
  if (mkdirat(dfd, name.c_str(), 0700) != 0 && (must_make || errno != EEXIST)) return UniqueFd();
  return UniqueFd(repeat_interrupted([&] {
    return openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

// Opens the directory `rel_dir` ("" or names each followed by "/") of the
// set-aside directory `top` ("./" and its name), each made as needed;
// `top` itself made first when `make_top`. None, errno set.
UniqueFd make_parents(const std::string& top, const std::string& rel_dir, bool make_top) {
  UniqueFd fd = open_made(AT_FDCWD, top.substr(2), make_top);
  for (std::size_t at = 0; fd && at < rel_dir.size();) {
    std::size_t slash = rel_dir.find('/', at);
    fd = open_made(fd.get(), rel_dir.substr(at, slash - at), false);
    at = slash + 1;
  }
  return fd;
}

// Moves `name` of `dfd`, of status `st`, to `to_name` of `to`, as the
// mover moves between directories, with the signals held back; warns of
// what such a move leaves at `to_path`.
int move_aside(Mover& mover, int dfd, const char* name, int to, const std::string& to_name,
               const struct stat& st, const std::string& to_path) {
  MoveResult moved;
  {
    SignalHold hold;
    if (!hold.held()) return errno;
    moved = mover.move_between(dfd, name, to, to_name.c_str(), st);
  }
  if (int left = moved.stray_err ? moved.stray_err : moved.placeholder_err; left != 0)
    warn(with_reason(shown_path(to_path) + ": made by modprep on its way and left there", left));
  return moved.err;
}

}  // namespace

Later later_of(const struct stat& a, FileTime a_changed, const struct stat& b,
               FileTime b_changed, std::uint64_t cwd_dev) {
  if (a.st_dev != cwd_dev || b.st_dev != cwd_dev) return Later::kOtherDevice;
  if (a_changed == b_changed) return Later::kNeither;
  return a_changed > b_changed ? Later::kFirst : Later::kSecond;
}

bool set_aside_decides(const SetAside& aside, const struct stat& a, const struct stat& b) {
  return aside.journal && aside.journal->active() && !S_ISDIR(a.st_mode) && !S_ISLNK(a.st_mode) &&
         !S_ISDIR(b.st_mode) && !S_ISLNK(b.st_mode);
}

FileTime changed_before(const SetAside& aside, const Status& st, const FileTime* recorded) {
  for (const auto& [id, changed] : aside.moved)
    if (same_entry(id, entry_id(st))) return changed;
  return recorded ? *recorded : file_time(st.st_ctim);
}

void note_merge_move(SetAside& aside, const Status& st) {
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    aside.moved.emplace_back(entry_id(st), file_time(st.st_ctim));
}

// Each name tried is recorded before the set-aside directory or any
// directory below it is made for it, and before the move: an undo then
// finds the entry there, or where it was, and removes what was made empty.
int set_aside(Mover& mover, SetAside& aside, int dfd, const std::string& path, const char* name,
              const Status& st) {
  std::string rel = (path == "." ? std::string() : path.substr(2) + "/") + name;
  std::string leaf = name, rel_dir = rel.substr(0, rel.size() - leaf.size());
  UniqueFd parent;  // of the last name tried, which was taken
  for (int tries = 0; tries < kNamesTried; ++tries) {
    bool made = !aside.dir.empty();
    std::string top = made ? aside.dir : free_dir_name(aside);
    std::string to_leaf = parent ? free_name(parent.get(), leaf) : leaf;
    if (top.empty() || to_leaf.empty()) return EEXIST;
    std::string to = top + "/" + rel_dir + to_leaf;
    aside.journal->write_aside(entry_id(st), path + "/" + name, to);
    if (!aside.journal->active()) return EIO;
    parent = make_parents(top, rel_dir, !made);
    if (!parent && errno == EEXIST && !made) continue;  // made by another run meanwhile
    if (!parent) return errno;
    aside.dir = top;
    int err = move_aside(mover, dfd, name, parent.get(), to_leaf, st, to);
    if (err == 0) ++aside.count;
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

void tell_set_aside(const SetAside& aside) {
  if (aside.count == 0) return;
  bool one = aside.count == 1;
  tell(std::to_string(aside.count) +
       (one ? " older file was set aside in " : " older files were set aside in ") +
       shown_path(aside.dir) +
       (one ? "; modprep --undo puts it back" : "; modprep --undo puts them back"));
}

}  // namespace modprep
