#include "wineconf/prefix_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "wineconf/link_dir_testing.h"

namespace modprep {
namespace {

// A scratch directory for prefixes.
class PrefixDir : public LinkDir {};

TEST_F(PrefixDir, EnclosingPrefixIsTheNearestWithAPrefixDirectory) {
  for (const char* d : {"p/dosdevices", "p/drive_c/Games/Saga/drive_c", "q/dosdevices",
                        "q/drive_c/r/dosdevices", "q/drive_c/r/drive_c", "f/drive_c", "l/drive_c"})
    std::filesystem::create_directories(dir_ + "/" + d);
  { std::ofstream(dir_ + "/f/dosdevices") << "a file"; }
  link("../p/dosdevices", "l/dosdevices");
  struct Case {
    std::string dir;
    std::optional<std::string> prefix;
  };
  const std::string r = dir_;
  const Case cases[] = {
      {r + "/p/drive_c", r + "/p"},
      {r + "/p/drive_c/Games/Saga", r + "/p"},
      // A mod's folder named drive_c, with no drive directory beside it.
      {r + "/p/drive_c/Games/Saga/drive_c", r + "/p"},
      {r + "/p/drive_c/Games/Saga/drive_c/x", r + "/p"},
      // A prefix inside a prefix: the nearer one.
      {r + "/q/drive_c/r/drive_c/s", r + "/q/drive_c/r"},
      {r + "/q/drive_c/r", r + "/q"},
      // Whole components only, in their exact case.
      {r + "/p/drive_cx", std::nullopt},
      {r + "/p/xdrive_c", std::nullopt},
      {r + "/p/Drive_C/x", std::nullopt},
      {r + "/p", std::nullopt},
      {r + "/p/dosdevices", std::nullopt},
      // dosdevices must be a directory; a link to one counts.
      {r + "/f/drive_c/g", std::nullopt},
      {r + "/l/drive_c/g", r + "/l"},
      {r + "/none/drive_c", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(enclosing_prefix(c.dir, nullptr), c.prefix) << c.dir;
}

// A Wine prefix laid out beside the game, as an installer or a launcher
// makes one: DIR/prefix or DIR/pfx for the working directory or a directory
// above it, the nearest first, and never HOME's or the root's own.
TEST_F(PrefixDir, APrefixBesideTheGameOrAboveIt) {
  const std::string r = dir_, home = r + "/home";
  // A Wine prefix at `rel`, with the registry file `reg`.
  auto prefix = [&](const std::string& rel, const char* reg = "user.reg") {
    std::filesystem::create_directories(r + "/" + rel + "/dosdevices");
    std::filesystem::create_directories(r + "/" + rel + "/drive_c");
    if (*reg) std::ofstream(r + "/" + rel + "/" + reg) << "WINE REGISTRY Version 2\r\n";
  };
  prefix("home/Games/GOG/Saga/prefix");           // the GOG client's INSTALL_DIR/prefix
  prefix("home/Games/Saga II/pfx", "system.reg");  // DIR/game beside DIR/pfx
  std::filesystem::create_directories(home + "/Games/Saga II/game/Data");
  prefix("home/Games/Both/prefix");
  prefix("home/Games/Both/pfx");
  prefix("home/Games/Nested/pfx");
  prefix("home/Games/Nested/Inner/prefix");
  prefix("home/Games/NoReg/pfx", "");
  std::filesystem::create_directories(home + "/Games/NoDrive/pfx/dosdevices");
  std::ofstream(home + "/Games/NoDrive/pfx/user.reg") << "";
  std::filesystem::create_directories(home + "/Games/RegDir/pfx/user.reg");
  std::filesystem::create_directories(home + "/Games/RegDir/pfx/dosdevices");
  std::filesystem::create_directories(home + "/Games/RegDir/pfx/drive_c");
  prefix("home/prefix");  // HOME's own: beside every game
  prefix("pfx");          // above HOME
  std::filesystem::create_directories(home + "/Games/Plain/Data");
  // Inside a prefix's drive_c with a pfx beside the game: the nearer of the
  // two, as for a prefix inside a prefix.
  prefix("home/p");
  prefix("home/p/drive_c/Saga/pfx");
  link("home/Games/GOG/Saga", "saga-link");
  struct Case {
    std::string dir;
    std::optional<std::string> prefix;
  };
  const Case cases[] = {
      {home + "/Games/GOG/Saga", home + "/Games/GOG/Saga/prefix"},
      {home + "/Games/GOG/Saga/Data/Override", home + "/Games/GOG/Saga/prefix"},
      {home + "/Games/Saga II/game/Data", home + "/Games/Saga II/pfx"},
      {home + "/Games/Both", home + "/Games/Both/prefix"},
      {home + "/Games/Nested/Inner", home + "/Games/Nested/Inner/prefix"},
      {home + "/Games/NoReg", std::nullopt},
      {home + "/Games/NoDrive", std::nullopt},
      {home + "/Games/RegDir", std::nullopt},
      {home + "/Games/Plain/Data", std::nullopt},
      {home, std::nullopt},
      {home + "/p/drive_c/Saga", home + "/p/drive_c/Saga/pfx"},
      {home + "/p/drive_c", home + "/p"},
      // The path as given, links and all.
      {r + "/saga-link", r + "/saga-link/prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(enclosing_prefix(c.dir, home.c_str()), c.prefix) << c.dir;
  // Without HOME, the chain goes up to the root.
  EXPECT_EQ(enclosing_prefix(home + "/Games/Plain/Data", nullptr), home + "/prefix");
}

}  // namespace
}  // namespace modprep
