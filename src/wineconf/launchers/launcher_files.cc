#include "wineconf/launchers/launcher_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/retry.h"

namespace modprep {

namespace {

// Reads `fd` to its end into `text`, at most `max_bytes`; false when it is
// longer or a read fails.
bool read_all(int fd, std::size_t size_seen, std::size_t max_bytes, std::string& text) {
  // Room for one byte more than the cap, so that a file grown since the
  // query is seen to be too large rather than cut.
  std::size_t used = 0;
  text.resize(size_seen + 1);
  for (;;) {
    if (used == text.size()) {
      if (used > max_bytes) return false;
      text.resize(std::min(2 * used, max_bytes + 1));
    }
    ssize_t n =
        repeat_interrupted([&] { return ::read(fd, text.data() + used, text.size() - used); });
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return true;
}

}  // namespace

// Relative to the working directory with AT_FDCWD. Nothing when it is no
// regular file, is larger than `max_bytes`, or cannot be opened or read
// whole; never a link to elsewhere, nor a FIFO that would never be written.
std::optional<std::string> read_capped_file(int dir_fd, const char* name, std::size_t max_bytes) {
  int fd = repeat_interrupted([&] {
    return openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<std::size_t>(st.st_size) <= max_bytes &&
               read_all(fd, static_cast<std::size_t>(st.st_size), max_bytes, text);
  // Only read from: a failed close loses nothing of what was read.
  ::close(fd);
  if (!whole) return std::nullopt;
  return text;
}

// All of `dir` is passed over when it cannot be listed. A link is followed.
int for_each_entry(const std::string& dir,
                   const std::function<void(int dir_fd, const char* name)>& use) {
  int fd = repeat_interrupted(
      [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    int err = errno;
    ::close(fd);  // only read from: nothing to lose if this fails too
    return err;
  }
  // A read error ends the listing there, as for the drive directory.
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (!entry) {
      err = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") use(dirfd(listing), entry->d_name);
  }
  closedir(listing);
  return err;
}

// A name that is `suffix` alone is no record's; each is read as
// read_capped_file() reads it with `max_bytes`.
void for_each_record(const std::string& dir, std::string_view suffix, std::size_t max_bytes,
                     const std::function<void(const std::string&, const std::string&)>& use) {
  for_each_entry(dir, [&](int dir_fd, const char* entry) {
    std::string_view name = entry;
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return;
    if (std::optional<std::string> text = read_capped_file(dir_fd, entry, max_bytes))
      use(dir + "/" + entry, *text);
  });
}

}  // namespace modprep
