#include "wineconf/drive_map.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/failure.h"
#include "run/exit.h"

#include "wineconf/link_dir_testing.h"

namespace modprep {
namespace {

TEST(DriveMap, RelativeTargetRule) {
  struct Case {
    std::string target;
    bool relative;
  };
  const Case cases[] = {
      {"../drive_c", true},
      {"./x", true},
      {"ab/c", true},
      // A target that begins with "/" is absolute, whatever its second and
      // third bytes.
      {"/mnt/cdrom", false},
      {"/c/data", false},
      {"/d/games", false},
      {"/x", false},
      {"//x", false},
      {"/", false},
      {"drive_c", false},
      {"abc/d", false},
      {"media/e", false},
      // One and two bytes.
      {"a", false},
      {"ab", false},
      {"a/", true},
      {"//", false},
      {"/\n/", false},
      // A line feed may stand in neither of the first two places.
      {"\n/", false},
      {"\n/x", false},
      {"\na/", false},
      {"a\n/", false},
      {"\n\n/", false},
      // Any other byte may, a carriage return among them.
      {"\r/", true},
      {"a\r/", true},
      {"a/\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_relative_target(c.target), c.relative) << c.target;
}

// A drive directory in a scratch place, removed with its links.
class DriveDir : public LinkDir {};

TEST_F(DriveDir, KeysAreUpperCasedWholeAndTheLastBindingWins) {
  link("../drive_c", "c:");
  link("/elsewhere", "C:");
  link("/dev/ttyS0", "com1");
  link("/x/y", "d::");
  link("nowhere", "\xE9:");
  DriveMap drive_map;
  for (const char* name : {"c:", "com1", "d::", "\xE9:"}) map_drive(dir_, drive_map, name);
  EXPECT_EQ(lookup(drive_map, "C:"), dir_ + "/../drive_c");
  map_drive(dir_, drive_map, "C:");
  EXPECT_EQ(lookup(drive_map, "C:"), "/elsewhere");
  EXPECT_EQ(lookup(drive_map, "COM1"), "/dev/ttyS0");
  EXPECT_EQ(lookup(drive_map, "D::"), "/x/y");
  EXPECT_EQ(lookup(drive_map, "\xC9:"), "nowhere");
  EXPECT_EQ(drive_map.size(), 4u);
  EXPECT_THROW(lookup(drive_map, "c:"), Not_found);
  EXPECT_THROW(lookup(drive_map, "D:"), Not_found);
}

TEST_F(DriveDir, AnEntryThatIsNoLinkFailsWithItsLinkPath) {
  ASSERT_EQ(mkdir((dir_ + "/.hidden").c_str(), 0755), 0);
  DriveMap drive_map;
  try {
    map_drive(dir_, drive_map, ".hidden");
    FAIL() << "no failure";
  } catch (const Unix::Unix_error& e) {
    EXPECT_EQ(format_failure(e), "Unix.Unix_error(12, \"readlink\", \"" + dir_ + "/.hidden\")");
  }
  EXPECT_TRUE(drive_map.empty());
}

// Wine's directory of UNC shares names no drive; only a directory of that
// very name is passed over.
TEST_F(DriveDir, TheUncDirectoryIsNoDrive) {
  ASSERT_EQ(mkdir((dir_ + "/unc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ + "/UNC").c_str(), 0755), 0);
  { std::ofstream(dir_ + "/unc.txt") << "a file"; }
  link("/srv/unc", "unc:");
  DriveMap drive_map;
  map_drive(dir_, drive_map, "unc");
  EXPECT_TRUE(drive_map.empty());
  map_drive(dir_, drive_map, "unc:");
  EXPECT_EQ(lookup(drive_map, "UNC:"), "/srv/unc");
  for (const char* name : {"UNC", "unc.txt"}) {
    try {
      map_drive(dir_, drive_map, name);
      ADD_FAILURE() << name << ": no failure";
    } catch (const Unix::Unix_error& e) {
      EXPECT_EQ(format_failure(e),
                "Unix.Unix_error(12, \"readlink\", \"" + dir_ + "/" + name + "\")");
    }
  }
  // A "unc" that is a file, or a link, is read as any other entry.
  std::filesystem::remove_all(dir_ + "/unc");
  { std::ofstream(dir_ + "/unc") << "a file"; }
  EXPECT_THROW(map_drive(dir_, drive_map, "unc"), Unix::Unix_error);
  std::filesystem::remove(dir_ + "/unc");
  link("../drive_u", "unc");
  map_drive(dir_, drive_map, "unc");
  EXPECT_EQ(lookup(drive_map, "UNC"), dir_ + "/../drive_u");
}

}  // namespace
}  // namespace modprep
