#include "read_ahead/thread_pool.h"

#include <signal.h>

#include <cstddef>

namespace modprep {

namespace {

// Room for the read-ahead's calls and one listing buffer on each thread's
// stack.
constexpr std::size_t kStackBytes = 256 * 1024;

// Makes as many of `count` threads as it can, each running `run(arg)`, into
// `threads` from `made` on. Returns how many are made in all.
int make_threads(pthread_t* threads, int made, int count, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return made;
  if (pthread_attr_setstacksize(&attr, kStackBytes) == 0) {
    while (count-- > 0 && made < kMaxPoolThreads &&
           pthread_create(&threads[made], &attr, run, arg) == 0)
      ++made;
  }
  pthread_attr_destroy(&attr);
  return made;
}

}  // namespace

// The threads get every signal blocked when `block_signals`, else the calling
// thread's mask. Making them stops at the first that cannot be made.
int ThreadPool::start(int count, void* (*run)(void*), void* arg, bool block_signals) {
  if (!block_signals) return made_ = make_threads(threads_, made_, count, run, arg);
  // Blocked before a thread is made, so that it never takes a signal meant
  // for the walk; the caller's own mask comes back at once.
  sigset_t all, saved;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) return made_;
  made_ = make_threads(threads_, made_, count, run, arg);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return made_;
}

void ThreadPool::join() {
  for (int i = 0; i < made_; ++i) pthread_join(threads_[i], nullptr);
  made_ = 0;
}

}  // namespace modprep
