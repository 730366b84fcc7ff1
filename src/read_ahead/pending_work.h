// The read-ahead's work as its threads share it: the pending directories,
// how many threads are reading one, and the stop that ends it all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "read_ahead/pending_dirs.h"

namespace modprep {

/// Bytes of pending directory paths the read-ahead holds at most.
inline constexpr std::size_t kPendingBytes = 64 * 1024;

/// The pending jobs behind one lock, with the threads' waits on them.
class PendingWork {
 public:
  /// Moves `jobs`, the last one newest, onto the stack and wakes the threads that wait.
  void push(std::vector<DirJob>& jobs);
  /// Takes the newest job into `job`, counted busy; false once the work is stopped or done.
  bool take(DirJob& job);
  /// Counts a thread that took a job idle again.
  void done();
  /// Waits `time`, or until stop(); returns whether the work is stopped.
  bool wait_for(std::chrono::milliseconds time);
  /// Stops the work: take() and wait_for() return at once from now on.
  void stop();
  /// Whether stop() was called; cheap enough for every entry read.
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  PendingDirs pending_{kPendingBytes};
  int busy_ = 0;  // threads reading a job
};

}  // namespace modprep
