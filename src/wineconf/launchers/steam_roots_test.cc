/*
 * Checks the two steps that lead from an installation to its libraries: taking the paths out of
 * the text of libraryfolders.vdf, and finding a library's steamapps directory whatever its case.
 * The first works on strings alone, the second on a scratch directory below /tmp.
 */
#include "wineconf/launchers/steam_roots.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace modprep {
namespace {

TEST(LibraryFolders, BothFormsAndNothingElse) {
  struct Case {
    const char* label;
    std::string text;
    // Empty both for a text that lists no library and for one that is refused.
    std::vector<std::string> paths;
  };
  // In the new form a path counts only directly inside a numbered block, so the numbered key 1234
  // under "apps" is no library. In the old form the key must be a number: "1" counts,
  // TimeNextStatsReport doesn't, though its value is one. The text cut short has already given /a
  // when its end is found missing, and that path must be dropped again.
  const Case cases[] = {
      {"as Steam writes it now",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/ana/.local/share/Steam\"\n"
       "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1234\"\t\t\"2876219102\"\n\t\t}\n"
       "\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"/run/media/mmcblk0p1\"\n\t}\n}\n",
       {"/home/ana/.local/share/Steam", "/run/media/mmcblk0p1"}},
      {"the old form",
       "\"LibraryFolders\" { \"TimeNextStatsReport\" \"1690000000\" \"ContentStatsID\" \"-42\" "
       "\"1\" \"/mnt/games/Steam Library\" \"2\" \"/media/x\" }",
       {"/mnt/games/Steam Library", "/media/x"}},
      {"paths deeper down, or in other blocks, do not count",
       "\"libraryfolders\" { \"0\" { \"apps\" { \"path\" \"/no\" } } \"x\" { \"path\" \"/no\" } }"
       " \"other\" { \"1\" \"/no\" }",
       {}},
      {"an empty path", "\"libraryfolders\" { \"0\" { \"path\" \"\" } \"1\" \"\" }", {}},
      {"cut short", "\"libraryfolders\" { \"0\" { \"path\" \"/a\" }", {}},
      {"not KeyValues", "{\"libraryfolders\": [\"/a\"]}", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_library_folders(c.text), c.paths) << c.label;
}

// Gives each kind of library its own directory, so that no entry can stand in for another.
TEST(LibraryFolders, SteamappsInAnyCase) {
  char name[] = "/tmp/modprep-roots-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name;
  std::filesystem::create_directories(dir + "/a/steamapps");
  std::filesystem::create_directories(dir + "/b/SteamApps");
  std::filesystem::create_directories(dir + "/c/steamapps.old");
  std::filesystem::create_directories(dir + "/d");
  std::ofstream(dir + "/d/STEAMAPPS") << "a file";
  EXPECT_EQ(steamapps_of(dir + "/a"), dir + "/a/steamapps");
  // The name comes back as it is spelt on disk, not as "steamapps".
  EXPECT_EQ(steamapps_of(dir + "/b"), dir + "/b/SteamApps");
  EXPECT_EQ(steamapps_of(dir + "/c"), std::nullopt);
  EXPECT_EQ(steamapps_of(dir + "/d"), std::nullopt);  // a file
  EXPECT_EQ(steamapps_of(dir + "/none"), std::nullopt);
  // Reached even when a comparison above fails, since those checks don't end the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace modprep
