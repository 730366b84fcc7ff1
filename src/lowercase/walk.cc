#include "lowercase/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/case_fold.h"
#include "common/failure.h"
#include "common/retry.h"
#include "common/warning.h"
#include "lowercase/read_ahead.h"

namespace modprep {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `path` for reading without following a symbolic link
// in any of its components: a directory swapped for a link after its kind
// was queried must not lead the walk out of the tree. Returns the
// descriptor, or -1 with errno set (ELOOP for a link).
int open_dir_nofollow(const std::string& path) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = repeat_interrupted(
      [&] { return syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how); });
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  // A kernel without openat2: one component at a time, each refused when
  // it is a link.
  int dfd = repeat_interrupted(
      [&] { return ::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  std::size_t pos = 0;
  while (dfd >= 0 && pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      std::string component = path.substr(pos, end - pos);
      int next = repeat_interrupted([&] {
        return openat(dfd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
      int err = errno;
      close(dfd);
      errno = err;
      dfd = next;
    }
    pos = end + 1;
  }
  return dfd;
}

// The listing of `dir`, opened as open_dir_nofollow says. Throws Unix_error
// "opendir" with `dir` when it cannot be opened.
Listing open_listing(const std::string& dir) {
  int fd = open_dir_nofollow(dir);
  if (fd < 0) uerror("opendir", dir);
  Listing listing(fdopendir(fd));
  if (!listing) {
    int err = errno;
    close(fd);
    throw unix_error(err, "opendir", dir);
  }
  return listing;
}

// Why reading a listing stopped before its true end.
enum class ListingEnd { kEnd, kEmptyName, kReadError };

// Appends every name of `listing` to `names`, each followed by a NUL, in
// the order read: the whole listing is read before the first entry is
// renamed, so that no rename can make it report an entry again. Stops at
// the end, at an empty name or at a read error (errno then kept in `err`).
ListingEnd read_names(DIR* listing, std::string& names, int& err) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (!entry) {
      err = errno;
      return err == 0 ? ListingEnd::kEnd : ListingEnd::kReadError;
    }
    if (entry->d_name[0] == '\0') return ListingEnd::kEmptyName;
    names.append(entry->d_name, std::strlen(entry->d_name) + 1);
  }
}

// rename without ever replacing an existing entry. Where the file system
// or the kernel refuses the flag, the new name is first taken by an empty
// placeholder of the entry's kind, created exclusively: a name already taken
// is refused at once (EEXIST), as with the flag, and the plain rename can
// then replace nothing but the placeholder. Looking first and renaming
// after would replace whatever took the name in between, or what a stale
// answer of a network or FUSE file system hid.
int rename_noreplace(int olddir, const char* oldname, int newdir, const char* newname,
                     bool is_dir) {
  if (renameat2(olddir, oldname, newdir, newname, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (is_dir) {
    if (mkdirat(newdir, newname, 0700) != 0) return -1;
  } else {
    int fd = repeat_interrupted([&] {
      return openat(newdir, newname, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return -1;
    // The placeholder exists whether or not its descriptor closes cleanly,
    // and it holds nothing to lose.
    close(fd);
  }
  if (renameat(olddir, oldname, newdir, newname) == 0) return 0;
  int err = errno;
  // Should the placeholder not go, it stays empty under the new name.
  unlinkat(newdir, newname, is_dir ? AT_REMOVEDIR : 0);
  errno = err;
  return -1;
}

// Holds back the signals that usually end a run while an entry sits under
// the temporary name; a pending one takes effect when the mask is restored.
class SignalHold {
 public:
  SignalHold() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    held_ = sigprocmask(SIG_BLOCK, &set, &saved_) == 0;
  }
  ~SignalHold() {
    // Should the old mask not come back, the signals stay held until the
    // run ends, which loses nothing.
    if (held_ && !kept_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  /// Whether the signals are held; errno tells why not.
  bool held() const { return held_; }
  /// Leaves the signals held for the rest of the run.
  void keep() { kept_ = true; }

 private:
  sigset_t saved_;
  bool held_;
  bool kept_ = false;
};

// What kept an entry from its lower-case name; the entry is then back under
// its own name.
enum class Move { kDone, kNotHeld, kNotToTmp, kNotToLower };

// Moves one entry of the open directory `dfd`, a directory if `is_dir`,
// through the temporary name to `lower`. Sets `err` to the error of a move
// that did not happen. Throws when the entry is stranded under the
// temporary name.
Move lower_entry(int dfd, bool in_start_dir, const char* name, const char* lower, bool is_dir,
                 int& err) {
  SignalHold hold;
  if (!hold.held()) {
    err = errno;
    return Move::kNotHeld;
  }
  // The temporary name itself, in the working directory, is already where
  // the first move would put it.
  bool is_tmp = in_start_dir && std::strcmp(name, kTmpName) == 0;
  if (!is_tmp && rename_noreplace(dfd, name, AT_FDCWD, kTmpName, is_dir) != 0) {
    err = errno;
    return Move::kNotToTmp;
  }
  if (rename_noreplace(AT_FDCWD, kTmpName, dfd, lower, is_dir) == 0) return Move::kDone;
  err = errno;
  if (is_tmp || rename_noreplace(AT_FDCWD, kTmpName, dfd, name, is_dir) == 0)
    return Move::kNotToLower;
  err = errno;  // the move back's: it is what keeps the entry stranded
  // The entry is stranded under the temporary name and only the report can
  // tell the user; a signal taken now would end the run before it is written.
  hold.keep();
  throw unix_error(err, "rename", kTmpName);
}

// The warning for a loop of `dir` that ended before the end of its listing:
// `what` happened to `path` (an entry of `dir`, or `dir` itself).
void warn_loop_end(const std::string& dir, std::string_view path, std::string_view what) {
  std::string text(path);
  text += ": ";
  text += what;
  text += "; the rest of ";
  text += dir;
  text += " keeps its names";
  warn(text);
}

// `what` followed by the system's text for `err`.
std::string with_reason(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// Warns about the move of `path` to `lower_path` that `move` kept from
// happening, errno `err`.
void warn_not_moved(const std::string& dir, const std::string& path,
                    const std::string& lower_path, Move move, int err) {
  std::string what;
  if (move == Move::kNotHeld) {
    what = with_reason("not renamed, signals cannot be held back", err);
  } else if (move == Move::kNotToTmp && err == EEXIST) {
    what = std::string("not renamed: an entry named ") + kTmpName +
           " is in the way in the working directory (give it back its own name, or "
           "remove it, and run again)";
  } else if (move == Move::kNotToTmp) {
    what = with_reason(std::string("cannot be moved to ") + kTmpName, err);
  } else if (err == EEXIST) {
    what = "not renamed: " + lower_path + " already exists";
  } else {
    what = with_reason("cannot be renamed to " + lower_path, err);
  }
  warn_loop_end(dir, path, what);
}

}  // namespace

void find_and_lower(const std::string& dir) {
  std::vector<std::string> subdirs;  // lower-cased paths, in the order found
  {
    Listing listing = open_listing(dir);
    int dfd = dirfd(listing.get());
    bool in_start_dir = dir == ".";
    std::string names;  // the whole listing, each name followed by a NUL
    int read_err = 0;
    ListingEnd end = read_names(listing.get(), names, read_err);
    char lower[sizeof(dirent::d_name)];
    // A failure in this loop ends it: the rest of the directory keeps its
    // names, one warning says so, and the subdirectories found so far are
    // still walked.
    bool ended = false;
    for (std::size_t pos = 0; pos < names.size(); ) {
      const char* name = names.data() + pos;
      std::size_t len = std::strlen(name);
      pos += len + 1;
      // Entries are queried relative to the open listing; that names the
      // same entry as dir + "/" + name, since the working directory stays.
      // Only the length limit of a path would not apply to the relative
      // name, so an entry path the system would refuse (ENAMETOOLONG) ends
      // the loop here, as its status query by path would.
      int err = 0;
      struct stat st;
      if (dir.size() + 1 + len >= PATH_MAX)
        err = ENAMETOOLONG;
      else if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
      if (err != 0) {
        warn_loop_end(dir, dir + "/" + name, with_reason("its status cannot be queried", err));
        ended = true;
        break;
      }
      if (name[0] == '.' || S_ISLNK(st.st_mode)) continue;
      for (std::size_t i = 0; i <= len; ++i) lower[i] = lower_byte(name[i]);
      Move move = lower_entry(dfd, in_start_dir, name, lower, S_ISDIR(st.st_mode), err);
      if (move != Move::kDone) {
        warn_not_moved(dir, dir + "/" + name, dir + "/" + lower, move, err);
        ended = true;
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        subdirs.emplace_back(dir);
        subdirs.back().append("/").append(lower, len);
      }
    }
    if (!ended && end == ListingEnd::kReadError)
      warn_loop_end(dir, dir, with_reason("its listing cannot be read to the end", read_err));
    if (!ended && end == ListingEnd::kEmptyName)
      warn_loop_end(dir, dir, "its listing gave an empty name");
  }
  // The most recently found first; a failure here leaves the whole walk.
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) find_and_lower(*it);
}

void lowercase_job() {
  ReadAhead read_ahead;  // stops when the walk ends, however it ends
  find_and_lower(".");
}

}  // namespace modprep
