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
  for (const Case& c : cases) EXPECT_EQ(enclosing_prefix(c.dir), c.prefix) << c.dir;
}

}  // namespace
}  // namespace modprep
