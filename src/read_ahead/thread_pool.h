// The read-ahead's threads: each made with a small stack of its own, all
// running one function, and joined together.
#pragma once

#include <pthread.h>

namespace modprep {

/// Threads a pool holds at most.
inline constexpr int kMaxPoolThreads = 16;

/// Up to kMaxPoolThreads threads, joined by join() or at the latest when the pool goes.
class ThreadPool {
 public:
  ThreadPool() = default;
  /// Joins every thread still running.
  ~ThreadPool() { join(); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Makes up to `count` more threads running `run(arg)`; returns how many the pool holds.
  int start(int count, void* (*run)(void*), void* arg, bool block_signals = false);
  /// Waits for every thread of the pool to end.
  void join();

 private:
  pthread_t threads_[kMaxPoolThreads];
  int made_ = 0;
};

}  // namespace modprep
