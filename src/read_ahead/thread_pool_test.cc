#include "read_ahead/thread_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

namespace modprep {
namespace {

struct Seen {
  std::atomic<int> ran{0};
  std::atomic<int> interrupt_blocked{0};
};

void* note_run(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGINT) == 1)
    ++seen->interrupt_blocked;
  ++seen->ran;
  return nullptr;
}

// Every thread made runs and is joined; at most kMaxPoolThreads are made.
TEST(ThreadPool, RunsEveryThreadItMakes) {
  Seen seen;
  ThreadPool pool;
  EXPECT_EQ(pool.start(3, note_run, &seen), 3);
  EXPECT_EQ(pool.start(kMaxPoolThreads, note_run, &seen), kMaxPoolThreads);
  pool.join();
  EXPECT_EQ(seen.ran, kMaxPoolThreads);
  EXPECT_EQ(seen.interrupt_blocked, 0);
}

// With block_signals every signal is blocked in the threads, and the
// caller's mask stays as it was.
TEST(ThreadPool, BlocksSignalsInItsThreadsOnly) {
  Seen seen;
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  {
    ThreadPool pool;
    EXPECT_EQ(pool.start(2, note_run, &seen, true), 2);
  }
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  EXPECT_EQ(seen.ran, 2);
  EXPECT_EQ(seen.interrupt_blocked, 2);
  EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
}

}  // namespace
}  // namespace modprep
