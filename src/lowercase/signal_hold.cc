#include "lowercase/signal_hold.h"

namespace modprep {

SignalHold::SignalHold() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  held_ = sigprocmask(SIG_BLOCK, &set, &saved_) == 0;
}

SignalHold::~SignalHold() {
  // Should the old mask not come back, the signals stay held until the run
  // ends, which loses nothing.
  if (held_ && !kept_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace modprep
