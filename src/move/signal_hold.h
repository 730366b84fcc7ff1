// Holding back the signals that usually end a run (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) while an entry sits under the temporary name: a pending one takes
// effect when the mask is restored, once the entry has a name of its own.
#pragma once

#include <signal.h>

namespace modprep {

/// Holds the signals back from its construction to its destruction.
class SignalHold {
 public:
  /// Blocks the signals; held() tells whether that worked.
  SignalHold();
  /// Restores the mask from before, unless keep() was called.
  ~SignalHold();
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
