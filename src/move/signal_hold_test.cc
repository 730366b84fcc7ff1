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

volatile sig_atomic_t g_taken = 0;
extern "C" void record(int sig) { g_taken = sig; }

// Gives `sig` the action `handler`; returns the one before.
struct sigaction set_action(int sig, void (*handler)(int)) {
  struct sigaction action = {}, before = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(sigaction(sig, &action, &before), 0);
  return before;
}

// Under a watch a hold blocks nothing: a signal that comes during it is
// noted and takes the action it had before the watch once the hold ends;
// one between two holds takes it at once. An ignored one stays ignored,
// and once the watch has gone each signal has its action from before.
TEST(SignalHold, UnderAWatchASignalTakesEffectAsItsHoldEnds) {
  struct sigaction term = set_action(SIGTERM, record);
  struct sigaction hup = set_action(SIGHUP, SIG_IGN);
  {
    SignalWatch watch;
    {
      SignalHold hold;
      EXPECT_TRUE(hold.held());
      EXPECT_EQ(blocked(), 0);
      raise(SIGHUP);
      raise(SIGTERM);
      EXPECT_EQ(g_taken, 0);
    }
    EXPECT_EQ(g_taken, SIGTERM);
    g_taken = 0;
    set_action(SIGTERM, record);  // as a handler taken once would leave it
  }
  struct sigaction now = {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, record);
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  {
    SignalWatch watch;
    raise(SIGTERM);
    EXPECT_EQ(g_taken, SIGTERM);
  }
  g_taken = 0;
  ASSERT_EQ(sigaction(SIGTERM, &term, nullptr), 0);
  ASSERT_EQ(sigaction(SIGHUP, &hup, nullptr), 0);
}

// A hold kept under a watch leaves the signals blocked once the watch has
// gone: the report that follows is written before any of them.
TEST(SignalHold, AHoldKeptUnderAWatchLeavesThemBlocked) {
  ASSERT_EQ(blocked(), 0);
  {
    SignalWatch watch;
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
