#include "move/signal_hold.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace modprep {
namespace {

const int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How many of the signals that usually end a run are blocked in this
// thread; -1 when the mask cannot be read.
int blocked() {
  sigset_t now;
  if (sigprocmask(SIG_BLOCK, nullptr, &now) != 0) return -1;
  int n = 0;
  for (int sig : kEnding) n += sigismember(&now, sig) == 1;
  return n;
}

// Held for as long as the hold lives, and the mask from before comes back;
// a kept hold leaves them held.
TEST(SignalHold, HoldsWhileItLivesUnlessKept) {
  ASSERT_EQ(blocked(), 0);
  {
    SignalHold hold;
    EXPECT_TRUE(hold.held());
    EXPECT_EQ(blocked(), 4);
  }
  EXPECT_EQ(blocked(), 0);
  {
    SignalHold hold;
    hold.keep();
  }
  EXPECT_EQ(blocked(), 4);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEnding) sigaddset(&set, sig);
  ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
}

}  // namespace
}  // namespace modprep
