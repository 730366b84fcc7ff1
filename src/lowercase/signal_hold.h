// Holding back the signals that usually end a run while an entry sits
// under the temporary name.
#pragma once

#include <signal.h>

namespace modprep {

/// The signals that usually end a run.
inline sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

/// Made once: the walk holds them back for every entry it moves.
inline const sigset_t kEndingSignals = ending_signals();

/// Holds back the signals that usually end a run, from construction to
/// destruction; a pending one takes effect when the mask is restored.
class SignalHold {
 public:
  SignalHold() { held_ = sigprocmask(SIG_BLOCK, &kEndingSignals, &saved_) == 0; }
  ~SignalHold() {
    // Should the old mask not come back, the signals stay held until the
    // run ends, which loses nothing.
    if (held_ && !kept_) sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  /// Whether the signals are held; errno tells why not.
  bool held() const { return held_; }
  /// Leaves the signals held for the rest of the run.
  void keep() { kept_ = true; }

 private:
  sigset_t saved_;
  bool held_;
  bool kept_ = false;
};

}  // namespace modprep
