#include "lowercase/signal_hold.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace modprep {
namespace {

const int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether every signal that usually ends a run is blocked in this thread.
bool all_blocked() {
  sigset_t now;
  if (sigprocmask(SIG_BLOCK, nullptr, &now) != 0) return false;
  for (int sig : kEnding)
    if (sigismember(&now, sig) != 1) return false;
  return true;
}

bool none_blocked() {
  sigset_t now;
  if (sigprocmask(SIG_BLOCK, nullptr, &now) != 0) return false;
  for (int sig : kEnding)
    if (sigismember(&now, sig) != 0) return false;
  return true;
}

// Held for as long as the hold lives, and the mask from before comes back;
// a kept hold leaves them held.
TEST(SignalHold, HoldsWhileItLivesUnlessKept) {
  ASSERT_TRUE(none_blocked());
  {
    SignalHold hold;
    EXPECT_TRUE(hold.held());
    EXPECT_TRUE(all_blocked());
  }
  EXPECT_TRUE(none_blocked());
  {
    SignalHold hold;
    hold.keep();
  }
  EXPECT_TRUE(all_blocked());
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEnding) sigaddset(&set, sig);
  ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
}

}  // namespace
}  // namespace modprep
