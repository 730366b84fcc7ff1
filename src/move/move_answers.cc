#include "move/move_answers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/retry.h"
#include "common/unique_fd.h"

namespace modprep {

// FUSE and network file systems refuse the flag with EINVAL, old kernels
// with ENOSYS, and filters of the calls with EPERM. An EPERM may as well be
// a true refusal of this move; the way without the flag tells them apart,
// and is as safe.
FlagAnswer flag_answer(int err) {
  if (err == EINVAL || err == ENOSYS) return FlagAnswer::kRefused;
  return err == EPERM ? FlagAnswer::kMaybeRefused : FlagAnswer::kFailed;
}

// Hard links refused by the file system (EOPNOTSUPP) or by a filter of the
// calls (EPERM for a file of this user), as opposed to one of this entry
// alone: too many links already (EMLINK), or a file of another user that
// the kernel will not let be linked (EPERM). Either way an empty
// placeholder can take the name instead; any other error is the move's.
LinkAnswer link_answer(int err, const struct stat& st) {
  if (err == EOPNOTSUPP || (err == EPERM && st.st_uid == geteuid()))
    return LinkAnswer::kRefusedHere;
  if (err == EPERM || err == EMLINK) return LinkAnswer::kRefusedForEntry;
  return LinkAnswer::kFailed;
}

int make_placeholder(int dir, const char* name, bool is_dir, struct stat* made) {
  if (is_dir) return mkdirat(dir, name, 0700) == 0 ? 0 : errno;
  UniqueFd fd(repeat_interrupted([&] {
    return openat(dir, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!fd) return errno;
  if (made && fstat(fd.get(), made) != 0) {
    // Not known again, it is not left to be found: it goes at once.
    int err = errno;
    unlinkat(dir, name, 0);
    return err;
  }
  // The placeholder exists whether or not its descriptor closes cleanly,
  // and it holds nothing to lose.
  fd.reset();
  return 0;
}

}  // namespace modprep
