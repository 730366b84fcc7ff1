/*
 * Checks how a directory is placed in a DirChain, how a path written by a launcher is resolved,
 * and which prefix choose_prefix() takes from a set of records. Identity is looked up with stat,
 * so the Records fixture builds real directories and links in a scratch directory, while
 * launcher_path() works on text alone and needs none. The failures of choose_prefix() are compared
 * as whole formatted reports, since their text names the record and the prefix at fault.
 */
#include "wineconf/launchers/launcher_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "common/failure.h"
#include "common/in_scratch_dir_testing.h"
#include "run/exit.h"

namespace modprep {
namespace {

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/modprep-records-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    // DirChain takes a path as getcwd gives it, without links; a /tmp that is itself a link would
    // otherwise put other directories on the way up than the levels expected here. The array
    // realpath allocates must be freed by the caller.
    char* real = realpath(name, nullptr);
    dir_ = real;
    free(real);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  // The "dosdevices" directory is all that choose_prefix() looks for in a prefix, so nothing else
  // is made.
  void prefix(const std::string& rel) const {
    std::filesystem::create_directories(at(rel + "/dosdevices"));
  }

  std::string dir_;
};

TEST_F(Records, LevelsAreFoundByIdentityUpToHome) {
  std::filesystem::create_directories(at("home/Games/Saga/Data"));
  std::filesystem::create_directories(at("mnt"));
  ASSERT_EQ(symlink("../home/Games/Saga", at("mnt/saga").c_str()), 0);
  // The levels are Data 0, Saga 1 and Games 2; the chain stops before home, which gets no level.
  const DirChain chain(at("home/Games/Saga/Data"), at("home").c_str());
  struct Case {
    std::string path;
    std::optional<int> level;
  };
  const Case cases[] = {
      {at("home/Games/Saga/Data"), 0},
      {at("home/Games/Saga/Data/"), 0},
      {at("home/Games/Saga"), 1},
      {at("mnt/saga"), 1},  // through a link
      {at("mnt/saga/../Saga"), 1},  // ".." after a link is taken in its target
      {at("home/Games"), 2},
      {at("home"), std::nullopt},  // HOME holds every game
      {dir_, std::nullopt},
      {"/", std::nullopt},
      {at("home/Games/Saga/Data/x"), std::nullopt},
      {at("home/Games/saga"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(chain.level_of(c.path), c.level) << c.path;
  // Without HOME, the chain goes up to the root, which counts for nothing.
  const DirChain no_home(at("home/Games/Saga/Data"), nullptr);
  // With no home to stop at, the chain goes on past Games (2), so the same directory is now level
  // 3.
  EXPECT_EQ(no_home.level_of(at("home")), 3);
  EXPECT_EQ(no_home.level_of("/"), std::nullopt);
  // Neither bin nor x.exe exists: a stat that fails only moves holds() one directory up, until
  // Data matches.
  EXPECT_TRUE(chain.holds(at("home/Games/Saga/Data/bin/x.exe")));
  EXPECT_TRUE(chain.holds(at("mnt/saga/Data/x.exe")));
  // The walk goes up from Saga, so it never meets Data, the working directory, which lies below
  // it.
  EXPECT_FALSE(chain.holds(at("home/Games/Saga/x.exe")));
  // A path that doesn't start with "/" is refused before any lookup.
  EXPECT_FALSE(chain.holds("relative/Data/x.exe"));
}

TEST(LauncherPath, AbsoluteOrBelowHome) {
  struct Case {
    std::string written;
    const char* home;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/games/Saga", "/home/ana", "/games/Saga"},
      {"~/Games/Saga", "/home/ana", "/home/ana/Games/Saga"},
      {"~", "/home/ana", "/home/ana"},
      {"~/x", nullptr, std::nullopt},
      {"~ana/x", "/home/ana", std::nullopt},
      {"Games/Saga", "/home/ana", std::nullopt},
      {"", "/home/ana", std::nullopt},
      {std::string("/a\0b", 4), "/home/ana", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher_path(c.written, c.home), c.path) << c.written;
}

TEST_F(Records, TheNearestRecordGivesThePrefix) {
  prefix("a");
  prefix("b");
  // A second path to prefix a: both lead to the same "dosdevices" by device and inode, so the
  // records a and a_again count as one.
  ASSERT_EQ(symlink(at("a").c_str(), at("a-link").c_str()), 0);
  // The numbers are levels, smaller being nearer. The directory "gone" is never made, so the
  // records that name it have no "dosdevices".
  const PrefixRecord a{"ra", at("a"), 1}, b{"rb", at("b"), 1}, far{"rf", at("b"), 2},
      missing{"rm", at("gone"), 1}, near_missing{"rn", at("gone"), 0},
      a_again{"rl", at("a-link"), 1};
  // Steam's record of a game it has made no prefix for; a relative path that
  // leads to a prefix from the working directory does not count.
  const InScratchDir cwd;
  std::filesystem::create_directories(cwd.path() + "/compatdata/7/pfx/dosdevices");
  const PrefixRecord unmade{
      .record = "ru", .prefix = "compatdata/7/pfx", .level = 1, .made = false};
  struct Case {
    const char* label;
    std::vector<PrefixRecord> records;
    std::optional<std::string> prefix;
    std::string report;  // when it throws
  };
  // Only the records at the smallest level are weighed. With missing at 1 and far at 2, the prefix
  // of far exists but is not used, and the call throws; with unmade at 1 and a record at 0, the
  // unmade one has no say.
  const Case cases[] = {
      {"none", {}, std::nullopt, ""},
      {"one", {a}, at("a"), ""},
      {"the nearer of two", {far, a}, at("a"), ""},
      {"one prefix by two paths", {a, a_again}, at("a"), ""},
      {"a missing one beside one that is there", {missing, a}, at("a"), ""},
      {"missing", {missing, far},
       std::nullopt, "Sys_error(\"rm: names this directory, but the Wine prefix it gives, " +
                         at("gone") + ", has no dosdevices\")"},
      {"missing, and nearer than one that is there", {a, near_missing}, std::nullopt,
       "Sys_error(\"rn: names this directory, but the Wine prefix it gives, " + at("gone") +
           ", has no dosdevices\")"},
      {"none made yet", {unmade, far}, std::nullopt,
       "Sys_error(\"ru: names this directory, but no library of its Steam has "
       "compatdata/7/pfx\")"},
      {"none made, beside one that is there", {unmade, a}, at("a"), ""},
      {"none made, farther than one that is there", {unmade, PrefixRecord{"rn", at("a"), 0}},
       at("a"), ""},
      {"two prefixes", {a, b}, std::nullopt,
       "Sys_error(\".: Several launchers name this directory, with other Wine prefixes: " +
           at("a") + " (ra), " + at("b") + " (rb)\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty report marks a case that must return, be it a prefix or nothing.
    if (c.report.empty()) {
      EXPECT_EQ(choose_prefix(c.records), c.prefix);
      continue;
    }
    try {
      choose_prefix(c.records);
      ADD_FAILURE() << "no failure";
    } catch (const Sys_error& e) {
      EXPECT_EQ(format_failure(e), c.report);
    }
  }
}

}  // namespace
}  // namespace modprep
