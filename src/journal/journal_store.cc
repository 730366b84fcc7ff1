#include "journal/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/escape.h"
#include "common/retry.h"
#include "common/warning.h"

namespace modprep {

namespace {

// Reads the number at the start of `text` up to `stop`, and drops both.
bool read_number(std::string_view& text, char stop, std::uint64_t& n) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != stop)
    return false;
  text.remove_prefix(end - text.data() + 1);
  return true;
}

// What the name `name` tells, into `out`; false for a name no walk gives.
bool parse_name(std::string_view name, StoredName& out) {
  if (name.size() <= kJournalSuffix.size() ||
      name.substr(name.size() - kJournalSuffix.size()) != kJournalSuffix)
    return false;
  std::string_view text = name.substr(0, name.size() - kJournalSuffix.size());
  std::uint64_t pid;
  // The pid ends the text: read as if a '.' followed it.
  std::string with_stop(text);
  with_stop += '.';
  std::string_view rest = with_stop;
  if (!read_number(rest, '-', out.cwd.dev) || !read_number(rest, '-', out.cwd.ino) ||
      !read_number(rest, '.', out.seconds) || !read_number(rest, '-', out.nanoseconds) ||
      !read_number(rest, '.', pid) || !rest.empty())
    return false;
  out.name = name;
  return true;
}

bool newer(const StoredName& a, const StoredName& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  if (a.nanoseconds != b.nanoseconds) return a.nanoseconds > b.nanoseconds;
  return a.name > b.name;
}

// Whether this user owns the directory open as `dir`, and so may make the
// store's directories in it: none is made in another user's (a run under
// sudo with that user's HOME would leave it directories the user cannot
// use). Fails with EPERM when another user owns it.
bool owned(int dir) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  if (st.st_uid == geteuid()) return true;
  errno = EPERM;
  return false;
}

// Opens `name` of `dir` as a directory without following a link, making it
// with mode 0700 first when it is missing, `create`, and `dir` is this
// user's.
int open_component(int dir, const char* name, bool create) {
  auto open_it = [&] {
    return repeat_interrupted(
        [&] { return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  };
  int fd = open_it();
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (!owned(dir)) return -1;
  if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return -1;
  return open_it();
}

// Opens the directory `path` as the user set it, following links.
UniqueFd open_followed(const std::string& path) {
  return UniqueFd(
      repeat_interrupted([&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

// Opens the base `base` as the user set it, following links. When it is
// missing and `create`, makes each missing directory of its path with mode
// 0700 (the state directory a user names may not exist yet, nor the path to
// it), below the nearest one that exists, when that one is this user's;
// none is made for a "." or ".." component. Where it fails, `path` is the
// base, or the first directory that was to be made.
UniqueFd open_base(const char* base, bool create, std::string& path) {
  path = base;
  UniqueFd fd = open_followed(path);
  if (fd || errno != ENOENT || !create) return fd;
  std::vector<std::string> missing;  // the nearest existing directory's child last
  std::string up = path;
  while (!fd) {
    if (errno != ENOENT) return fd;
    while (up.size() > 1 && up.back() == '/') up.pop_back();
    std::size_t slash = up.rfind('/');
    missing.push_back(up.substr(slash + 1));
    if (missing.back() == "." || missing.back() == "..") {
      errno = ENOENT;
      return UniqueFd();
    }
    up.resize(slash == 0 ? 1 : slash);
    while (up.size() > 1 && up.back() == '/') up.pop_back();
    fd = open_followed(up);
  }
  path = up + (up == "/" ? "" : "/") + missing.back();
  for (auto name = missing.rbegin(); fd && name != missing.rend(); ++name) {
    int next = open_component(fd.get(), name->c_str(), true);
    int err = errno;
    fd.reset(next);
    errno = err;
  }
  if (fd) path = base;
  return fd;
}

// The directory the store's path starts from, `base`, and the components
// below it that lead to the store; false when no variable names one.
bool store_base(const char*& base, std::vector<const char*>& below) {
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  if (state && state[0] == '/') {
    base = state;
  } else if (home && home[0] == '/') {
    base = home;
    below = {".local", "state"};
  } else {
    return false;
  }
  below.push_back("modprep");
  return true;
}

// Opens `base` and then each of `below` in it, one at a time, as
// open_component() does. Returns the descriptor of the last, or none with
// errno set; `path` is the path as far as it was opened.
UniqueFd open_store_path(const char* base, const std::vector<const char*>& below, bool create,
                         std::string& path) {
  // The base is followed as the user set it; below it nothing is.
  UniqueFd fd = open_base(base, create && below.size() == 1, path);
  for (const char* name : below) {
    if (!fd) break;
    int next = open_component(fd.get(), name, create);
    int err = errno;
    fd.reset(next);
    errno = err;
    path += '/';
    path += name;
  }
  return fd;
}

}  // namespace

std::string journal_store_path() {
  const char* base = nullptr;
  std::vector<const char*> below;
  if (!store_base(base, below)) return "";
  std::string path = base;
  for (const char* name : below) path.append("/").append(name);
  return path;
}

UniqueFd open_journal_store(bool create, std::string& why) {
  const char* base = nullptr;
  std::vector<const char*> below;
  if (!store_base(base, below)) {
    why = "neither XDG_STATE_HOME nor HOME names a directory";
    errno = EINVAL;
    return UniqueFd();
  }
  std::string path;
  UniqueFd fd = open_store_path(base, below, create, path);
  if (!fd) {
    int err = errno;
    why = with_reason(escape_controls(path), err == ELOOP ? ENOTDIR : err);
    if (err == ELOOP || err == ENOTDIR) why += " (a symbolic link or not a directory)";
    if (err == EPERM) why = escape_controls(path) + ": not made: its directory belongs to another user";
    errno = err;
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) {
    int err = errno;
    fd.reset();
    why = path + ": belongs to another user";
    errno = err == 0 ? EPERM : err;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Another user could put a journal there that an undo would follow.
    fd.reset();
    why = path + ": others may write it";
    errno = EPERM;
  }
  return fd;
}

std::vector<StoredName> list_journals(int store) {
  std::vector<StoredName> found;
  int fd =
      repeat_interrupted([&] { return openat(store, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return found;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return found;
  }
  while (const dirent* entry = readdir(listing)) {
    StoredName stored;
    if (!parse_name(entry->d_name, stored)) continue;
    struct stat st;
    if (fstatat(store, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    stored.size = static_cast<std::uint64_t>(st.st_size);
    found.push_back(std::move(stored));
  }
  closedir(listing);
  std::sort(found.begin(), found.end(), newer);
  return found;
}

std::vector<std::string> journals_of(int store, const EntryId& cwd) {
  std::vector<std::string> names;
  for (StoredName& stored : list_journals(store))
    if (same_entry(stored.cwd, cwd)) names.push_back(std::move(stored.name));
  return names;
}

namespace {

// This run's own journal, as note_own_journal() noted it; none is on no
// device.
EntryId own_journal{};
bool own_journal_noted = false;

}  // namespace

void note_own_journal(int fd) {
  struct stat st;
  own_journal_noted = false;
  if (fd < 0 || fstat(fd, &st) != 0) return;
  own_journal = entry_id(st);
  own_journal_noted = true;
}

bool is_own_journal(int fd) {
  struct stat st;
  return own_journal_noted && fstat(fd, &st) == 0 && same_entry(entry_id(st), own_journal);
}

StoredJournal open_stored_journal(int store, const std::string& name, bool read_only) {
  StoredJournal j;
  int access = read_only ? O_RDONLY : O_RDWR | O_APPEND;
  j.fd.reset(repeat_interrupted([&] {
    return openat(store, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!j.fd) {
    j.why = with_reason("cannot be opened", errno);
    return j;
  }
  struct stat st;
  if (fstat(j.fd.get(), &st) != 0)
    j.why = with_reason("cannot be read", errno);
  else if (!S_ISREG(st.st_mode))
    j.why = "not a regular file";
  else if (st.st_uid != geteuid())
    j.why = "belongs to another user";
  else if (static_cast<std::uint64_t>(st.st_size) > kJournalMaxBytes)
    j.why = "too large to be a record of modprep's";
  if (j.why.empty())
    j.size = static_cast<std::uint64_t>(st.st_size);
  else
    j.fd.reset();
  return j;
}

std::string journal_date(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[64];
  if (!localtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return "an unknown date";
  return buf;
}

}  // namespace modprep
