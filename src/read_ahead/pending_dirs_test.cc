#include "read_ahead/pending_dirs.h"

#include <gtest/gtest.h>

#include <string>

namespace modprep {
namespace {

// Pops every job, newest first, as "path:share/shares" words.
std::string pop_all(PendingDirs& pending) {
  std::string popped;
  for (DirJob job; pending.pop(job);)
    popped += job.path + ":" + std::to_string(job.share) + "/" + std::to_string(job.shares) + " ";
  return popped;
}

TEST(PendingDirs, NewestFirstAndTheOldestDroppedPastTheLimit) {
  PendingDirs pending(16);
  EXPECT_TRUE(pending.push({"a"}));
  EXPECT_TRUE(pending.push({"b/c", 1, 3}));
  EXPECT_TRUE(pending.push({"d"}));
  DirJob job;
  ASSERT_TRUE(pending.pop(job));
  EXPECT_EQ(job.path, "d");
  EXPECT_TRUE(pending.push({"eeeeeeeeee"}));  // 2 + 4 + 11 bytes: "a" goes
  EXPECT_EQ(pop_all(pending), "eeeeeeeeee:0/1 b/c:1/3 ");
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(pending.push({std::string(16, 'x')}));  // with its byte more, past the limit
  EXPECT_TRUE(pending.push({std::string(15, 'x')}));
  EXPECT_EQ(pop_all(pending), std::string(15, 'x') + ":0/1 ");
  // Each push past the limit drops as few of the oldest as it must.
  for (const char* path : {"aaaa", "bbbb", "cccc"}) EXPECT_TRUE(pending.push({path}));
  EXPECT_TRUE(pending.push({"eeeeeeeee"}));  // 15 + 10 bytes: "aaaa" and "bbbb" go
  EXPECT_EQ(pop_all(pending), "eeeeeeeee:0/1 cccc:0/1 ");
}

}  // namespace
}  // namespace modprep
