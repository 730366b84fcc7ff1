#include "read_ahead/tree_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/in_scratch_dir_testing.h"

namespace modprep {
namespace {

// A directory that can be read gives a time, one that cannot gives -1; the
// process's device reads only grow.
TEST(TreeProbe, TimesADirectoryItCanRead) {
  InScratchDir dir;
  std::filesystem::create_directories("Dir/Sub");
  for (int i = 0; i < kProbeEntries + 2; ++i) make_file("Dir/F" + std::to_string(i));
  int root = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  long before = device_read_bytes();
  EXPECT_GE(probe_dir(root, "Dir").count(), 0);
  EXPECT_GE(probe_dir(root, "Dir/Sub").count(), 0);
  EXPECT_EQ(probe_dir(root, "Gone").count(), -1);
  EXPECT_EQ(probe_dir(root, "Dir/F0").count(), -1);
  EXPECT_GE(before, 0);
  EXPECT_GE(device_read_bytes(), before);
  close(root);
}

}  // namespace
}  // namespace modprep
