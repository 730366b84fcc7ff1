#include "lowercase/move.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "common/retry.h"

namespace modprep {

namespace {

// Removes what this run left under the temporary name, which it still holds:
// no other run can have put anything there since. Returns 0 or the error.
int remove_tmp(bool is_dir) {
  return unlinkat(AT_FDCWD, kTmpName, is_dir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

// A refusal of hard links by the file system, or by a filter of the calls,
// as opposed to one of this entry alone: too many links already, or a file
// of another user that the kernel will not let be linked.
bool links_refused(int err, const struct stat& st) {
  return err == EOPNOTSUPP || (err == EPERM && st.st_uid == geteuid());
}

}  // namespace

void Mover::choose(dev_t dev, MoveWay way) {
  for (auto& [known, chosen] : ways_)
    if (known == dev) {
      chosen = way;
      return;
    }
  ways_.emplace_back(dev, way);
}

MoveResult Mover::to_tmp(int dir, const char* name, const struct stat& st) {
  MoveWay way = this->way(st.st_dev);
  if (way == MoveWay::kUnknown || way == MoveWay::kFlag) {
    if (renameat2(dir, name, AT_FDCWD, kTmpName, RENAME_NOREPLACE) == 0) {
      if (way == MoveWay::kUnknown) choose(st.st_dev, MoveWay::kFlag);
      return {};
    }
    int err = errno;
    // FUSE and network file systems refuse the flag with EINVAL, old kernels
    // with ENOSYS, and filters of the calls with EPERM. An EPERM may as well
    // be a true refusal of this move; the way without the flag tells them
    // apart, and is as safe.
    if (way == MoveWay::kFlag || (err != EINVAL && err != ENOSYS && err != EPERM)) return {err};
    if (err != EPERM) choose(st.st_dev, MoveWay::kLinks);
    MoveResult result = to_tmp_without_flag(dir, name, st);
    if (result.err == 0 && this->way(st.st_dev) == MoveWay::kUnknown)
      choose(st.st_dev, MoveWay::kLinks);
    return result;
  }
  return to_tmp_without_flag(dir, name, st);
}

MoveResult Mover::to_tmp_without_flag(int dir, const char* name, const struct stat& st) {
  bool is_dir = S_ISDIR(st.st_mode);
  bool without_links = false;
  if (!is_dir && this->way(st.st_dev) != MoveWay::kPlaceholders) {
    // A second name under the temporary name, refused when it is taken;
    // then the old name goes.
    if (linkat(dir, name, AT_FDCWD, kTmpName, 0) == 0) {
      if (unlinkat(dir, name, 0) == 0) return {};
      int err = errno;
      // The entry keeps its own name; its second name goes again.
      int stray = remove_tmp(false);
      return {err, stray, true};
    }
    int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return {err};
    without_links = links_refused(err, st);
  }
  // An empty placeholder of the entry's kind takes the name, refused when it
  // is taken, and the entry is renamed onto this run's own placeholder. The
  // temporary name is short, so no file system's emulation of replacing
  // fails on its length.
  if (is_dir) {
    if (mkdirat(AT_FDCWD, kTmpName, 0700) != 0) return {errno};
  } else {
    int fd = repeat_interrupted([] {
      return openat(AT_FDCWD, kTmpName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return {errno};
    // The placeholder exists whether or not its descriptor closes cleanly,
    // and it holds nothing to lose.
    close(fd);
  }
  if (renameat(dir, name, AT_FDCWD, kTmpName) == 0) {
    // Chosen only once a move has worked without them: a refusal that this
    // way meets as well was one of the entry's, not of the file system's.
    if (without_links) choose(st.st_dev, MoveWay::kPlaceholders);
    return {};
  }
  int err = errno;
  return {err, remove_tmp(is_dir), false};
}

MoveResult Mover::from_tmp(int dir, const char* name, const struct stat& st) {
  MoveWay way = this->way(st.st_dev);
  if (way == MoveWay::kFlag || way == MoveWay::kUnknown) {
    if (renameat2(AT_FDCWD, kTmpName, dir, name, RENAME_NOREPLACE) == 0) return {};
    return {errno};
  }
  if (!S_ISDIR(st.st_mode) && way == MoveWay::kLinks) {
    if (linkat(AT_FDCWD, kTmpName, dir, name, 0) == 0) {
      // The entry has its new name; should its name under the temporary
      // name not go, it stays a second name of the entry.
      int stray = remove_tmp(false);
      return {0, stray, stray != 0};
    }
    int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) return {err};
  }
  if (!S_ISDIR(st.st_mode)) {
    // Without hard links, an empty placeholder takes the name, refused when
    // it is taken, and the file is renamed onto it. No file system that
    // emulates replacing badly for long names lacks hard links.
    int fd = repeat_interrupted([&] {
      return openat(dir, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return {errno};
    close(fd);
    if (renameat(AT_FDCWD, kTmpName, dir, name) == 0) return {};
    int err = errno;
    // The placeholder is this run's, made a moment ago while it holds the
    // temporary name.
    MoveResult result{err};
    if (unlinkat(dir, name, 0) != 0) result.placeholder_err = errno;
    return result;
  }
  // The run holds the temporary name, so no other run is moving anything:
  // the new name needs only to be free. A plain rename to a free name works
  // at every length, where a file system's emulation of replacing may not;
  // and a directory can replace nothing but an empty directory.
  struct stat there;
  if (fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0) return {EEXIST};
  if (errno != ENOENT) return {errno};
  if (renameat(AT_FDCWD, kTmpName, dir, name) != 0) return {errno};
  return {};
}

}  // namespace modprep
