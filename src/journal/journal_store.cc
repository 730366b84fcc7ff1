#include "journal/journal_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/case_fold.h"
#include "common/escape.h"
#include "common/retry.h"
#include "common/warning.h"

namespace modprep {

namespace {

constexpr std::string_view kSuffix = ".journal";

// What a journal's name tells: the working directory and when its walk
// started. Names are "DEV-INO-SECONDS.NANOSECONDS-PID.journal".
struct JournalName {
  std::uint64_t dev = 0, ino = 0, seconds = 0, nanoseconds = 0;
  std::string name;
};

bool read_number(std::string_view& text, char stop, std::uint64_t& n) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != stop)
    return false;
  text.remove_prefix(end - text.data() + 1);
  return true;
}

bool parse_name(std::string_view name, JournalName& out) {
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  std::string_view text = name.substr(0, name.size() - kSuffix.size());
  std::uint64_t pid;
  // The pid ends the text: read as if a '.' followed it.
  std::string with_stop(text);
  with_stop += '.';
  std::string_view rest = with_stop;
  if (!read_number(rest, '-', out.dev) || !read_number(rest, '-', out.ino) ||
      !read_number(rest, '.', out.seconds) || !read_number(rest, '-', out.nanoseconds) ||
      !read_number(rest, '.', pid) || !rest.empty())
    return false;
  out.name = name;
  return true;
}

bool newer(const JournalName& a, const JournalName& b) {
  if (a.seconds != b.seconds) return a.seconds > b.seconds;
  if (a.nanoseconds != b.nanoseconds) return a.nanoseconds > b.nanoseconds;
  return a.name > b.name;
}

// Every journal of `store`, the newest first, with its size.
std::vector<std::pair<JournalName, std::uint64_t>> list_store(int store) {
  std::vector<std::pair<JournalName, std::uint64_t>> found;
  int fd =
      repeat_interrupted([&] { return openat(store, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return found;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return found;
  }
  while (const dirent* entry = readdir(listing)) {
    JournalName jn;
    if (!parse_name(entry->d_name, jn)) continue;
    struct stat st;
    if (fstatat(store, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    found.emplace_back(std::move(jn), static_cast<std::uint64_t>(st.st_size));
  }
  closedir(listing);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  return found;
}

// Removes the journal `name` of `store` unless a run at work holds it.
void remove_unless_in_use(int store, const std::string& name) {
  int fd = repeat_interrupted(
      [&] { return openat(store, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return;
  // Held while it goes, so that no run can take it in between.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlinkat(store, name.c_str(), 0);
  close(fd);
}

// Lets only the newest journals stay: kJournalsPerDir of the working
// directory `dev`, `ino`, and kJournalsInAll, kStoreBytes in all.
void prune(int store, std::uint64_t dev, std::uint64_t ino) {
  std::size_t of_dir = 0, in_all = 0;
  std::uint64_t bytes = 0;
  for (const auto& [jn, size] : list_store(store)) {
    bool mine = jn.dev == dev && jn.ino == ino;
    of_dir += mine;
    ++in_all;
    bytes += size;
    if ((mine && of_dir > kJournalsPerDir) || in_all > kJournalsInAll || bytes > kStoreBytes)
      remove_unless_in_use(store, jn.name);
  }
}

// Opens `name` of `dir` as a directory without following a link, making it
// with mode 0700 first when it is missing and `create`.
int open_component(int dir, const char* name, bool create) {
  auto open_it = [&] {
    return repeat_interrupted(
        [&] { return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  };
  int fd = open_it();
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return -1;
  return open_it();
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
// open_component() does. Returns the descriptor of the last, or -1 with
// errno set; `path` is the path as far as it was opened.
int open_store_path(const char* base, const std::vector<const char*>& below, bool create,
                    std::string& path) {
  path = base;
  // The base is followed as the user set it; below it nothing is.
  int fd = repeat_interrupted([&] { return open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  for (const char* name : below) {
    if (fd < 0) break;
    int next = open_component(fd, name, create);
    int err = errno;
    close(fd);
    errno = err;
    fd = next;
    path += '/';
    path += name;
  }
  return fd;
}

}  // namespace

std::string journal_store_path() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/modprep";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/modprep";
  return "";
}

int open_journal_store(bool create, std::string& why) {
  const char* base = nullptr;
  std::vector<const char*> below;
  if (!store_base(base, below)) {
    why = "neither XDG_STATE_HOME nor HOME names a directory";
    errno = EINVAL;
    return -1;
  }
  std::string path;
  int fd = open_store_path(base, below, create, path);
  if (fd < 0) {
    int err = errno;
    why = with_reason(escape_controls(path), err == ELOOP ? ENOTDIR : err);
    if (err == ELOOP || err == ENOTDIR) why += " (a symbolic link or not a directory)";
    errno = err;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    int err = errno;
    close(fd);
    why = path + ": belongs to another user";
    errno = err == 0 ? EPERM : err;
    return -1;
  }
  return fd;
}

std::vector<std::string> journals_of(int store, std::uint64_t dev, std::uint64_t ino) {
  std::vector<std::string> names;
  for (const auto& [jn, size] : list_store(store))
    if (jn.dev == dev && jn.ino == ino) names.push_back(jn.name);
  return names;
}

bool journal_in_use(int fd) {
  // A shared lock fails only against the writer's exclusive one, and is
  // given back at once.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  flock(fd, LOCK_UN);
  return false;
}

StoredJournal open_stored_journal(int store, const std::string& name) {
  StoredJournal j;
  j.fd = repeat_interrupted([&] {
    return openat(store, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
  if (j.fd < 0) {
    j.why = with_reason("cannot be opened", errno);
    return j;
  }
  struct stat st;
  if (fstat(j.fd, &st) != 0)
    j.why = with_reason("its status cannot be queried", errno);
  else if (!S_ISREG(st.st_mode))
    j.why = "not a regular file";
  else if (st.st_uid != geteuid())
    j.why = "belongs to another user";
  else if (static_cast<std::uint64_t>(st.st_size) > kJournalMaxBytes)
    j.why = "too large to be a journal";
  if (j.why.empty()) {
    j.size = static_cast<std::uint64_t>(st.st_size);
    return j;
  }
  close(j.fd);
  j.fd = -1;
  return j;
}

StoredJournal read_stored_journal(int store, const std::string& name) {
  StoredJournal j = open_stored_journal(store, name);
  char buf[65536];
  while (j.fd >= 0) {
    ssize_t n = read(j.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0)
      j.why = with_reason("cannot be read", errno);
    else if (j.bytes.append(buf, static_cast<std::size_t>(n)).size() > kJournalMaxBytes)
      j.why = "too large to be a journal";
    if (j.why.empty()) continue;
    close(j.fd);
    j.fd = -1;
    j.bytes.clear();
  }
  return j;
}

bool append_record(int fd, std::string_view record) { return write_all(fd, record); }

JournalWriter::~JournalWriter() {
  if (fd_ >= 0) close(fd_);
  if (store_ >= 0) close(store_);
}

bool JournalWriter::create(std::string& why) {
  store_ = open_journal_store(true, why);
  if (store_ < 0) return false;
  struct stat cwd;
  char path[PATH_MAX];
  struct timespec now;
  if (fstatat(AT_FDCWD, ".", &cwd, 0) != 0 || !getcwd(path, sizeof path) ||
      clock_gettime(CLOCK_REALTIME, &now) != 0) {
    why = with_reason("the working directory cannot be named", errno);
    return false;
  }
  name_ = std::to_string(cwd.st_dev) + "-" + std::to_string(cwd.st_ino) + "-" +
          std::to_string(now.tv_sec) + ".";
  std::string ns = std::to_string(now.tv_nsec);
  name_ += std::string(9 - std::min<std::size_t>(9, ns.size()), '0') + ns;
  name_ += "-" + std::to_string(getpid()) + std::string(kSuffix);
  std::string where = journal_store_path() + "/" + name_;
  fd_ = repeat_interrupted([&] {
    return openat(store_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  });
  if (fd_ < 0) {
    why = with_reason(escape_controls(where), errno);
    return false;
  }
  // Held until the process ends, however it ends.
  if (repeat_interrupted([&] { return flock(fd_, LOCK_EX); }) != 0 ||
      !write_all(fd_, journal_header(path, cwd.st_dev, cwd.st_ino, now.tv_sec))) {
    why = with_reason(escape_controls(where), errno);
    unlinkat(store_, name_.c_str(), 0);
    close(fd_);
    fd_ = -1;
    return false;
  }
  dev_ = cwd.st_dev;
  ino_ = cwd.st_ino;
  // Room for a block and the record that takes it past kBlockBytes (at
  // most two names of 255 bytes, each escaped to four times its length).
  block_.reserve(kBlockBytes + 4096);
  return true;
}

void JournalWriter::begin_dir(std::uint64_t dev, JournalWay way, std::string_view path) {
  block_.clear();
  append_dir_record(block_, dev, way, path);
}

void JournalWriter::add_move(std::uint64_t ino, std::string_view name) {
  // A directory of very many entries goes out in parts of whole records,
  // all before its first move, so that the block never holds more than
  // about kBlockBytes.
  if (block_.size() >= kBlockBytes) write_block();
  append_move_record(block_, ino, name);
  if (!changed_)
    for (char c : name) changed_ = changed_ || lower_byte(c) != c;
}

void JournalWriter::write_block() {
  bool written = fd_ < 0 || write_all(fd_, block_);
  block_.clear();
  if (written) return;
  warn(with_reason("the rest of this walk cannot be undone: its journal " + journal_store_path() +
                       "/" + name_ + " cannot be written",
                   errno));
  close(fd_);
  fd_ = -1;
}

void JournalWriter::finish() noexcept {
  if (fd_ < 0) return;
  if (!changed_)
    unlinkat(store_, name_.c_str(), 0);
  else
    write_all(fd_, "end\n");
  close(fd_);
  fd_ = -1;
  // Once the walk has ended, so that the store's listing is not read while
  // the tree's are.
  prune(store_, dev_, ino_);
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
