#include "common/open_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/in_scratch_dir_testing.h"

namespace modprep {
namespace {

namespace fs = std::filesystem;

// The walk's opener: through openat2, and one component at a time once
// openat2 is taken for refused; a link on the way or at the end is refused.
TEST(OpenDirNofollow, RefusesALinkEitherWay) {
  InScratchDir dir;
  fs::create_directories("Top/Sub");
  fs::create_directory("outside");
  fs::create_symlink("../outside", "Top/Link");
  make_file("Top/File");
  const struct {
    const char* path;
    int err;            // with openat2
    int by_components;  // without: O_NOFOLLOW | O_DIRECTORY refuses a link as no directory
  } cases[] = {
      {"./Top/Sub", 0, 0},
      {"Top", 0, 0},
      {"./Top/Link", ELOOP, ENOTDIR},
      {"./Top/Link/x", ELOOP, ENOTDIR},
      {"./Top/File", ENOTDIR, ENOTDIR},
      {"./Top/Gone", ENOENT, ENOENT},
  };
  for (bool refused : {false, true}) {
    for (const auto& c : cases) {
      bool openat2_refused = refused;
      errno = 0;
      int fd = open_dir_nofollow(c.path, openat2_refused);
      EXPECT_EQ(openat2_refused, refused) << c.path;
      int err = refused ? c.by_components : c.err;
      if (err == 0) {
        EXPECT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
        close(fd);
      } else {
        EXPECT_EQ(fd, -1) << c.path;
        EXPECT_EQ(errno, err) << c.path << (refused ? ", by components" : "");
      }
    }
  }
}

TEST(OpenBelow, OpensByComponentsAndFindsLowerCasedOnes) {
  InScratchDir dir;
  fs::create_directories("Top/Lower/deep");
  fs::rename("Top/Lower", "Top/lower");  // as the walk renames after a listing
  fs::create_directory("outside");
  fs::create_symlink("../outside", "Top/Link");
  make_file("Top/File");
  int root = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  const struct {
    const char* path;
    const char* found;  // or the error
    int err;
  } cases[] = {
      {"Top", "Top", 0},
      {"Top/Lower", "Top/lower", 0},
      {"Top/Lower/deep", "Top/lower/deep", 0},
      {"TOP/Lower", "top/lower", ENOENT},  // no "top" either
      {"Top/Link", "", ENOTDIR},           // a link is never followed
      {"Top/Link/x", "", ENOTDIR},
      {"Top/File", "", ENOTDIR},
      {"Top/Gone", "", ENOENT},
  };
  for (const auto& c : cases) {
    std::string found;
    errno = 0;
    int fd = open_below(root, c.path, found);
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << c.path << ": " << std::strerror(errno);
      EXPECT_EQ(found, c.found) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  std::string found;
  int fd = open_below(root, "", found);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(found, "");
  close(fd);
  close(root);
}

}  // namespace
}  // namespace modprep
