#include "common/open_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/case_fold.h"
#include "common/retry.h"
#include "common/unique_fd.h"

namespace modprep {

namespace {

// A component opened as a directory, refused when it is a link.
constexpr int kNoFollowDir = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `path` below the open directory `dir` one component at a time
// (empty ones skipped) with `open_one(dir, component, last)`, which refuses
// a link. `held` owns `dir`, or nothing when `dir` is borrowed; each
// descriptor it comes to own is closed once the next is open, and the one
// that failed leaves none. Returns the last descriptor, which the caller
// then owns, `dir` when `path` has no component, or -1 with errno set.
template <typename OpenOne>
int open_components(int dir, UniqueFd held, std::string_view path, OpenOne open_one) {
  std::size_t pos = 0;
  while (dir >= 0 && pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) {
      dir = open_one(dir, std::string(path.substr(pos, end - pos)), end == path.size());
      int err = errno;
      held.reset(dir);
      errno = err;
    }
    pos = end + 1;
  }
  return held ? held.release() : dir;
}

}  // namespace

// With openat2 and RESOLVE_NO_SYMLINKS, or, once `openat2_refused` says the
// kernel (ENOSYS) or a filter (EPERM) refuses that, one component at a time.
int open_dir_nofollow(const std::string& path, bool& openat2_refused) {
  if (!openat2_refused) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = repeat_interrupted(
        [&] { return syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    openat2_refused = true;
  }
  UniqueFd start(repeat_interrupted(
      [&] { return ::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  int dir = start.get();
  return open_components(dir, std::move(start), path, [](int dir, const std::string& name, bool) {
    return repeat_interrupted([&] { return openat(dir, name.c_str(), O_RDONLY | kNoFollowDir); });
  });
}

// One component at a time, the ones on the way opened only as handles. A
// component that is gone is looked for under its lower-case name, which the
// walk may have given it since the path was found.
int open_below(int root, std::string_view path, std::string& found) {
  found.clear();
  if (path.empty()) return openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return open_components(root, UniqueFd(), path, [&](int dir, std::string name, bool last) {
    // Only the directory itself is read; the ones on the way need no more
    // than a handle to open relative to.
    int flags = (last ? O_RDONLY : O_PATH) | kNoFollowDir;
    int next = openat(dir, name.c_str(), flags);
    if (next < 0 && errno == ENOENT && has_capital(name)) {
      std::string lower = lower_case(name);
      next = openat(dir, lower.c_str(), flags);
      if (next >= 0) name = std::move(lower);
    }
    if (next >= 0) {
      if (!found.empty()) found += '/';
      found += name;
    }
    return next;
  });
}

}  // namespace modprep
