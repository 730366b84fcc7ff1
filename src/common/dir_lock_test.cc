#include "common/dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/in_scratch_dir_testing.h"

namespace modprep {
namespace {

// Whether another open file of `path` may take the lock `op` now.
bool granted(const char* path, int op) {
  UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY));
  return fd && flock(fd.get(), op | LOCK_NB) == 0;
}

// A walk's lock lets other walks in and keeps out a run that would put a
// leftover right; the lock that run takes keeps walks out until it goes,
// and a walk's own lock keeps its own check out too (a lock belongs to an
// open file, not to the process).
TEST(DirLock, WalksShareItAndAPutBackHasItAlone) {
  InScratchDir scratch;
  {
    const char* failed = nullptr;
    UniqueFd walk = hold_walk_lock(failed);
    ASSERT_TRUE(walk) << failed;
    EXPECT_TRUE(granted(".", LOCK_SH));
    EXPECT_FALSE(granted(".", LOCK_EX));
    EXPECT_FALSE(lock_unless_at_work(AT_FDCWD));
  }
  UniqueFd put_back = lock_unless_at_work(AT_FDCWD);
  ASSERT_TRUE(put_back);
  EXPECT_FALSE(granted(".", LOCK_SH));
  put_back.reset();
  EXPECT_TRUE(granted(".", LOCK_EX));
  // Of a directory below, opened anew: the lock is that directory's own.
  ASSERT_EQ(mkdir("sub", 0755), 0);
  UniqueFd sub(open("sub", O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(flock(sub.get(), LOCK_SH), 0);
  EXPECT_FALSE(lock_unless_at_work(sub.get()));
  EXPECT_TRUE(lock_unless_at_work(AT_FDCWD));
}

// An undo has the directory alone: while it holds it a walk waits, another
// undo too, and a run that would put a leftover right keeps out.
TEST(DirLock, AnUndoHasItAlone) {
  InScratchDir scratch;
  const char* failed = nullptr;
  UniqueFd undo = hold_undo_lock(failed);
  ASSERT_TRUE(undo) << failed;
  EXPECT_FALSE(granted(".", LOCK_SH));
  EXPECT_FALSE(granted(".", LOCK_EX));
  EXPECT_FALSE(lock_unless_at_work(AT_FDCWD));
  undo.reset();
  EXPECT_TRUE(granted(".", LOCK_SH));
  EXPECT_TRUE(hold_undo_lock(failed));
}

}  // namespace
}  // namespace modprep
