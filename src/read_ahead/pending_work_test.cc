#include "read_ahead/pending_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace modprep {
namespace {

std::vector<DirJob> jobs(std::initializer_list<const char*> paths) {
  std::vector<DirJob> made;
  for (const char* path : paths) made.push_back({path});
  return made;
}

// Newest first; with nothing pending and no thread busy the work is done.
TEST(PendingWork, TakesTheNewestAndEndsWhenNoThreadIsBusy) {
  PendingWork work;
  DirJob job;
  EXPECT_FALSE(work.take(job));
  std::vector<DirJob> found = jobs({"a", "b"});
  work.push(found);
  EXPECT_TRUE(found.empty());
  ASSERT_TRUE(work.take(job));
  EXPECT_EQ(job.path, "b");
  ASSERT_TRUE(work.take(job));
  EXPECT_EQ(job.path, "a");
  work.done();
  work.done();
  EXPECT_FALSE(work.take(job));
}

// A thread with nothing to take waits while another is busy, and gets what
// that one finds; once both are idle, both see the work done.
TEST(PendingWork, AnIdleThreadWaitsForWhatABusyOneFinds) {
  PendingWork work;
  std::vector<DirJob> found = jobs({"top"});
  work.push(found);
  DirJob job;
  ASSERT_TRUE(work.take(job));
  std::string taken;
  bool more = true;
  std::thread idle([&] {
    DirJob mine;
    if (!work.take(mine)) return;
    taken = mine.path;
    work.done();
    more = work.take(mine);
  });
  found = jobs({"top/sub"});
  work.push(found);
  work.done();
  idle.join();
  EXPECT_EQ(taken, "top/sub");
  EXPECT_FALSE(more);
  EXPECT_FALSE(work.take(job));
}

// Stopped, nothing more is taken and no wait lasts.
TEST(PendingWork, StopEndsTakesAndWaits) {
  PendingWork work;
  std::vector<DirJob> found = jobs({"a"});
  work.push(found);
  EXPECT_FALSE(work.wait_for(std::chrono::milliseconds(0)));
  work.stop();
  EXPECT_TRUE(work.stopped());
  DirJob job;
  EXPECT_FALSE(work.take(job));
  EXPECT_TRUE(work.wait_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace modprep
