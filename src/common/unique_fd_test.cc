/*
 * Follows one descriptor of /dev/null through moves and a release, asking the kernel at each stage
 * whether it is still open.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace modprep {
namespace {

// EBADF alone means that the number names no open descriptor, so another failure of fcntl still
// counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceWhateverItIsHandedTo) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(c);
    EXPECT_FALSE(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd kept(raw);
  EXPECT_EQ(kept.release(), raw);
  EXPECT_TRUE(is_open(raw));
  close(raw);
}

}  // namespace
}  // namespace modprep
