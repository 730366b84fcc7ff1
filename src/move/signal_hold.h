// Holding back the signals that usually end a run (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) while an entry sits under the temporary name: a pending one takes
// effect when the hold ends, once the entry has a name of its own.
//
// Without a SignalWatch a hold blocks the signals and restores the mask, two
// system calls. While a SignalWatch lives, its handler notes a signal that
// comes during a hold, and the hold's end gives it the action it had before
// the watch, with no system call unless a signal came.
#pragma once

#include <signal.h>

namespace modprep {

/// Notes the signals for the holds made from its construction to its destruction.
class SignalWatch {
 public:
  /// Takes the signals that are not ignored; the holds block them as before where it cannot.
  SignalWatch() noexcept;
  /// Gives each signal its action from before; after a kept hold, leaves them blocked.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
};

/// Holds the signals back from its construction to its destruction.
class SignalHold {
 public:
  /// Holds the signals; held() tells whether that worked.
  SignalHold() noexcept;
  /// Ends the hold, a signal that came meanwhile then taking effect, unless keep() was called.
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  /// Whether the signals are held; errno tells why not.
  bool held() const { return held_; }
  /// Leaves the signals held for the rest of the run.
  void keep();

 private:
  sigset_t saved_;
  bool held_;
  bool noted_;  // held by a SignalWatch's notes, not by the mask
  bool kept_ = false;
};

}  // namespace modprep
