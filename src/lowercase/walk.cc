#include "lowercase/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/case_fold.h"
#include "common/failure.h"

namespace modprep {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

// rename without ever replacing an existing entry. Where the file system
// refuses the flag, look first and rename plainly.
int rename_noreplace(int olddir, const char* oldname, int newdir, const char* newname) {
  if (renameat2(olddir, oldname, newdir, newname, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st;
  if (fstatat(newdir, newname, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return renameat(olddir, oldname, newdir, newname);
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
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalHold() {
    if (!kept_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  /// Leaves the signals held for the rest of the run.
  void keep() { kept_ = true; }

 private:
  sigset_t saved_;
  bool kept_ = false;
};

// Moves one entry of the open directory `dfd` through the temporary name to
// `lower`. Returns false when the entry could not be moved and is back under
// its own name; throws when it is stranded under the temporary name.
bool lower_entry(int dfd, bool in_start_dir, const char* name, const char* lower) {
  SignalHold hold;
  // The temporary name itself, in the working directory, is already where
  // the first move would put it.
  bool is_tmp = in_start_dir && std::strcmp(name, kTmpName) == 0;
  if (!is_tmp && rename_noreplace(dfd, name, AT_FDCWD, kTmpName) != 0) return false;
  if (rename_noreplace(AT_FDCWD, kTmpName, dfd, lower) == 0) return true;
  if (is_tmp || rename_noreplace(AT_FDCWD, kTmpName, dfd, name) == 0) return false;
  // Read errno first: building the failure's strings may disturb it.
  int err = errno;
  // The entry is stranded under the temporary name and only the report can
  // tell the user; a signal taken now would end the run before it is written.
  hold.keep();
  throw unix_error(err, "rename", kTmpName);
}

}  // namespace

void find_and_lower(const std::string& dir) {
  std::vector<std::string> subdirs;  // lower-cased paths, in the order found
  {
    Listing listing(opendir(dir.c_str()));
    if (!listing) uerror("opendir", dir);
    int dfd = dirfd(listing.get());
    bool in_start_dir = dir == ".";
    char lower[sizeof(dirent::d_name)];
    // Any failure in this loop ends it silently: the rest of the directory
    // keeps its names, and the subdirectories found so far are still walked.
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(listing.get());
      if (!entry || entry->d_name[0] == '\0') break;
      const char* name = entry->d_name;
      std::size_t len = std::strlen(name);
      // Entries are queried relative to the open listing; that names the
      // same entry as dir + "/" + name, since the working directory stays.
      // Only the length limit of a path would not apply to the relative
      // name, so an entry path the system would refuse (ENAMETOOLONG) ends
      // the loop here, as its status query by path would.
      if (dir.size() + 1 + len >= PATH_MAX) break;
      struct stat st;
      if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (name[0] == '.' || S_ISLNK(st.st_mode)) continue;
      for (std::size_t i = 0; i <= len; ++i) lower[i] = lower_byte(name[i]);
      if (!lower_entry(dfd, in_start_dir, name, lower)) break;
      if (S_ISDIR(st.st_mode)) {
        subdirs.emplace_back(dir);
        subdirs.back().append("/").append(lower, len);
      }
    }
  }
  // The most recently found first; a failure here leaves the whole walk.
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) find_and_lower(*it);
}

void lowercase_job() { find_and_lower("."); }

}  // namespace modprep
