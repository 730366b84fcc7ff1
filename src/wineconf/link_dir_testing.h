// For the tests of the prefix lookups: a scratch directory of links and
// directories, removed with all it holds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace modprep {

/// A fixture whose `dir_` is a fresh directory below /tmp.
class LinkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/modprep-links-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  /// Makes `name` in `dir_` a symbolic link to `target`.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/" + name).c_str()), 0) << name;
  }

  std::string dir_;
};

}  // namespace modprep
