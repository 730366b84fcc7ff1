// For the tests of the walk's units: a scratch directory that is the working
// directory while it lives, and files made in it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/unique_fd.h"

namespace modprep {

/// Makes a scratch directory in `base` the working directory until it goes, the scratch with it.
class InScratchDir {
 public:
  explicit InScratchDir(const std::string& base = "/tmp") {
    std::string name = base + "/modprep-unit-XXXXXX";
    EXPECT_NE(mkdtemp(name.data()), nullptr);
    path_ = name;
    saved_.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(chdir(name.c_str()), 0);
  }
  ~InScratchDir() {
    EXPECT_EQ(fchdir(saved_.get()), 0);
    saved_.reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

  /// The scratch directory's absolute path.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd saved_;  // the working directory before
};

/// Makes `path` a file that holds "x".
inline void make_file(const std::string& path) { std::ofstream(path) << "x"; }

/// What `body` writes to standard error, through a file that stands in for it.
inline std::string stderr_of(const std::function<void()>& body) {
  char name[] = "/tmp/modprep-unit-err-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  unlink(name);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
    text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

}  // namespace modprep
