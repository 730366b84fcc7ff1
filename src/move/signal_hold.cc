#include "move/signal_hold.h"

namespace modprep {

namespace {

// The signals that usually end a run.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Made once: the walk holds them back for every entry it moves.
const sigset_t kEndingSignals = ending_signals();

}  // namespace

SignalHold::SignalHold() { held_ = sigprocmask(SIG_BLOCK, &kEndingSignals, &saved_) == 0; }

SignalHold::~SignalHold() {
  // Should the old mask not come back, the signals stay held until the run
  // ends, which loses nothing.
  if (held_ && !kept_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace modprep
