#include "walk/start_dir_guard.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/retry.h"
#include "common/unique_fd.h"
#include "common/warning.h"

namespace modprep {

namespace {

// A directory's identity from fstatat(dirfd, path, flags).
std::optional<EntryId> identity(int dirfd, const char* path, int flags) {
  struct stat st;
  if (fstatat(dirfd, path, &st, flags) != 0) return std::nullopt;
  return entry_id(st);
}

// Deeper than any real tree: a file system whose ".." never comes back to
// the same directory cannot keep the loop going.
constexpr int kMaxDepth = 4096;

}  // namespace

StartDir classify_start_dir(const EntryId& start, const std::optional<EntryId>& root,
                            const std::vector<EntryId>& home_and_up) {
  if (root && same_entry(start, *root)) return StartDir::kRoot;
  if (home_and_up.empty()) return StartDir::kWalkable;
  if (same_entry(start, home_and_up.front())) return StartDir::kHome;
  if (find_entry(home_and_up, start) != home_and_up.end()) return StartDir::kHoldsHome;
  return StartDir::kWalkable;
}

// Found through "..", and stopped at the first that cannot be opened or
// queried.
std::vector<EntryId> home_and_up() {
  std::vector<EntryId> dirs;
  const char* home = getenv("HOME");
  if (!home) return dirs;
  // HOME is followed through links, as a shell's cd would: what counts is
  // the directory it names, not the text.
  UniqueFd fd(repeat_interrupted([&] { return open(home, O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  while (fd && dirs.size() < kMaxDepth) {
    std::optional<EntryId> id = identity(fd.get(), "", AT_EMPTY_PATH);
    // The root directory is its own parent.
    if (!id || (!dirs.empty() && same_entry(*id, dirs.back()))) break;
    dirs.push_back(*id);
    // The directory below is closed once its parent is open.
    fd.reset(repeat_interrupted(
        [&] { return openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  }
  fd.reset();
  return dirs;
}

// A working directory whose identity cannot be queried is walkable: the
// walk's own open of it then fails and is reported.
StartDir classify_working_dir() {
  // The working directory itself, with no lookup: this needs no permission
  // on it, so an unreadable one still reaches the walk and its report.
  std::optional<EntryId> start = identity(AT_FDCWD, "", AT_EMPTY_PATH);
  if (!start) return StartDir::kWalkable;
  return classify_start_dir(*start, identity(AT_FDCWD, "/", 0), home_and_up());
}

bool refuse_start_dir() {
  const char* where = "";
  switch (classify_working_dir()) {
    case StartDir::kWalkable:
      return false;
    case StartDir::kRoot:
      where = "is the root directory";
      break;
    case StartDir::kHome:
      where = "is your home directory (HOME)";
      break;
    case StartDir::kHoldsHome:
      where = "holds your home directory (HOME)";
      break;
  }
  warn(std::string("nothing renamed: this directory ") + where +
       ", whose names other programs rely on; run modprep in the game's installation directory");
  return true;
}

}  // namespace modprep
