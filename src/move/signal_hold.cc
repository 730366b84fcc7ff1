#include "move/signal_hold.h"

#include <atomic>
#include <cstddef>

namespace modprep {

namespace {

// The signals that usually end a run.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kCount = sizeof kEnding / sizeof kEnding[0];

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEnding) sigaddset(&set, sig);
  return set;
}

// Made once: the walk holds them back for every entry it moves.
const sigset_t kEndingSignals = ending_signals();

// What the watch's handler reads and writes, in a signal's moment too.
struct Watch {
  volatile sig_atomic_t watching = 0;  // a SignalWatch lives
  volatile sig_atomic_t holding = 0;   // a hold is on
  volatile sig_atomic_t noted = 0;     // a signal that came during it, or 0
  volatile sig_atomic_t taken[kCount] = {};  // the handler is the signal's action
  bool kept = false;                         // a hold was kept
  struct sigaction before[kCount] = {};      // each signal's action before the watch
};

Watch g_watch;

std::size_t index_of(int sig) {
  std::size_t i = 0;
  while (i + 1 < kCount && kEnding[i] != sig) ++i;
  return i;
}

// Gives the signal kEnding[i] its action from before the watch; false when
// the watch does not hold it. Only calls a signal handler may make.
bool give_back(std::size_t i) {
  if (!g_watch.taken[i]) return false;
  g_watch.taken[i] = 0;
  sigaction(kEnding[i], &g_watch.before[i], nullptr);
  return true;
}

// Gives `sig` its action from before and raises it: what it would have
// done had the watch never taken it.
void take_effect(int sig) {
  if (give_back(index_of(sig))) raise(sig);
}

extern "C" void note_signal(int sig) {
  if (g_watch.holding) {
    g_watch.noted = sig;
    return;
  }
  take_effect(sig);
}

}  // namespace

// A signal that the run ignores stays ignored: it is given its action back
// at once.
SignalWatch::SignalWatch() noexcept {
  struct sigaction action = {};
  action.sa_handler = note_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  bool all = true;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Taken before the call: a signal that comes as it returns finds the
    // action from before already there.
    g_watch.taken[i] = 1;
    if (sigaction(kEnding[i], &action, &g_watch.before[i]) != 0) {
      g_watch.taken[i] = 0;
      all = false;
    } else if (g_watch.before[i].sa_handler == SIG_IGN) {
      give_back(i);
    }
  }
  g_watch.kept = false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Where one cannot be taken, the holds block them all as without a watch.
  if (all) g_watch.watching = 1;
}

SignalWatch::~SignalWatch() {
  g_watch.watching = 0;
  // As a kept hold's mask does without a watch; should it not take, a
  // signal ends the run before its report, which is written anyway.
  if (g_watch.kept) sigprocmask(SIG_BLOCK, &kEndingSignals, nullptr);
  for (std::size_t i = 0; i < kCount; ++i) give_back(i);
  g_watch.noted = 0;
  g_watch.holding = 0;
}

SignalHold::SignalHold() noexcept : noted_(g_watch.watching != 0) {
  if (noted_) {
    g_watch.holding = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_ = true;
    return;
  }
  held_ = sigprocmask(SIG_BLOCK, &kEndingSignals, &saved_) == 0;
}

void SignalHold::keep() {
  kept_ = true;
  if (noted_) g_watch.kept = true;
}

SignalHold::~SignalHold() {
  if (!held_ || kept_) return;
  if (noted_) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_watch.holding = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (int sig = g_watch.noted; sig != 0) {
      g_watch.noted = 0;
      take_effect(sig);
    }
    return;
  }
  // Should the old mask not come back, the signals stay held until the run
  // ends, which loses nothing.
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace modprep
