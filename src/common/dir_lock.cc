#include "common/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/retry.h"
#include "common/warning.h"

namespace modprep {

namespace {

// A new open file description of the directory `dir_fd`: a flock lock
// belongs to the description, so a lock taken on it is this call's own.
UniqueFd open_anew(int dir_fd) {
  return UniqueFd(repeat_interrupted([&] {
    return openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

// Takes the lock `operation` of `fd`. When another run's lock keeps it
// from being had at once, says so once and waits for it; Ctrl-C then ends
// the run before anything is changed.
int lock_saying_wait(int fd, int operation) {
  if (repeat_interrupted([&] { return flock(fd, operation | LOCK_NB); }) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  char* cwd = getcwd(nullptr, 0);
  tell(std::string("another modprep is at work in ") + (cwd ? cwd : "this folder") +
       "; waiting for it to end (Ctrl-C to give up)");
  free(cwd);
  return repeat_interrupted([&] { return flock(fd, operation); });
}

// Opens the working directory anew and locks it with `operation`, which
// waits unless it holds LOCK_NB. `failed` is the call's name for the
// failure report: "opendir" or "flock".
UniqueFd hold_cwd_lock(int operation, const char*& failed) {
  failed = "opendir";
  UniqueFd fd = open_anew(AT_FDCWD);
  if (!fd) return fd;
  failed = "flock";
  bool waits = (operation & LOCK_NB) == 0;
  if ((waits ? lock_saying_wait(fd.get(), operation)
             : repeat_interrupted([&] { return flock(fd.get(), operation); })) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

}  // namespace

UniqueFd hold_walk_lock(const char*& failed) { return hold_cwd_lock(LOCK_SH, failed); }

UniqueFd hold_undo_lock(const char*& failed) { return hold_cwd_lock(LOCK_EX, failed); }

// Never waits: a refusal means a walk or undo of the directory is at work,
// and a directory that cannot be opened or locked counts as at work too.
UniqueFd lock_unless_at_work(int dir_fd) {
  UniqueFd fd = open_anew(dir_fd);
  if (fd && repeat_interrupted([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0)
    fd.reset();
  return fd;
}

void give_back_lock(UniqueFd& lock) noexcept {
  // Where the unlock is refused, the close gives the lock back.
  if (lock) static_cast<void>(flock(lock.get(), LOCK_UN));
  lock.reset();
}

}  // namespace modprep
