#include "wineconf/disk_case.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/in_scratch_dir_testing.h"

namespace modprep {
namespace {

// A drive "c" in the working directory, as a drive link's relative target
// leaves it: directories, a file, two names that fold alike, and links.
class DiskCase : public ::testing::Test {
 protected:
  DiskCase() {
    for (const char* dir : {"c", "c/Games", "c/Games/Saga", "c/Games/Saga/cd2", "c/Multi",
                            "c/Multi/DATA", "c/Multi/Data", "c/\xDC" "bung", "cx"})
      EXPECT_EQ(mkdir(dir, 0755), 0) << dir;
    make_file("c/Games/Saga/readme.txt");
    EXPECT_EQ(symlink("Games/Saga", "c/Link"), 0);
    EXPECT_EQ(symlink("nowhere", "c/Dangling"), 0);
    EXPECT_EQ(symlink("Loop", "c/Loop"), 0);
  }

  InScratchDir scratch_;
};

// What linux.ini gets of `below` after `drive`: the part spelled, then the
// rest as given, its backslashes made slashes.
std::string written(const std::string& drive, const std::string& below, DirCache& cache,
                    DiskPath& found) {
  found = spell_as_on_disk(drive, below, cache);
  std::string rest = below.substr(found.rest);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return found.path + rest;
}

TEST_F(DiskCase, EachComponentAsTheDiskSpellsIt) {
  struct Case {
    const char* label;
    std::string drive;
    std::string below;    // the path after the drive, as baldur.ini gives it
    std::string written;  // the same, as written after the drive's path
    OnDisk on_disk;
  };
  const std::string too_long(PATH_MAX, 'x');
  const Case cases[] = {
      {"exact", "c", "\\Games\\Saga\\cd2\\", "/Games/Saga/cd2/", OnDisk::kFound},
      {"other case", "c", "\\GAMES\\saga\\CD2\\", "/Games/Saga/cd2/", OnDisk::kFound},
      {"a file last", "c", "\\games\\saga\\README.TXT", "/Games/Saga/readme.txt", OnDisk::kFound},
      {"separators and dots kept", "c", "\\\\GAMES/\\\\Saga\\.\\CD2\\/", "//Games///Saga/./cd2//",
       OnDisk::kFound},
      {"up and down again", "c", "\\GAMES\\..\\games\\SAGA", "/Games/../Games/Saga",
       OnDisk::kFound},
      // Of several that fold alike, the very name, else the least in byte order.
      {"several, the exact one", "c", "\\multi\\Data", "/Multi/Data", OnDisk::kFound},
      {"several, none exact", "c", "\\MULTI\\data", "/Multi/DATA", OnDisk::kFound},
      {"the project's folding", "c", "\\\xFC" "BUNG", "/\xDC" "bung", OnDisk::kFound},
      {"missing component", "c", "\\GAMES\\Nope\\CD2\\", "/Games/Nope/CD2/", OnDisk::kMissing},
      {"missing last", "c", "\\games\\saga\\CD3", "/Games/Saga/CD3", OnDisk::kMissing},
      {"a file in the middle", "c", "\\GAMES\\SAGA\\README.TXT\\X", "/Games/Saga/readme.txt/X",
       OnDisk::kMissing},
      {"a link in the path", "c", "\\LINK\\CD2", "/Link/cd2", OnDisk::kFound},
      {"a dangling link", "c", "\\dangling", "/Dangling", OnDisk::kFound},
      {"below a dangling link", "c", "\\DANGLING\\x", "/Dangling/x", OnDisk::kMissing},
      {"a name too long", "c", "\\GAMES\\" + std::string(300, 'x'),
       "/Games/" + std::string(300, 'x'), OnDisk::kMissing},
      {"a path too long", "c", "\\GAMES\\" + too_long + "\\A", "/Games/" + too_long + "/A",
       OnDisk::kMissing},
      {"the drive alone", "c", "", "", OnDisk::kFound},
      {"the drive and a slash", "c", "\\", "/", OnDisk::kFound},
      {"a file as the drive", "c/Games/Saga/readme.txt", "", "", OnDisk::kFound},
      {"no drive", "nowhere", "", "", OnDisk::kMissing},
      {"below no drive", "nowhere", "\\Games", "/Games", OnDisk::kMissing},
      // A first component glued to the drive's path shares its bytes: those
      // are matched exactly.
      {"glued, exact", "c", "x", "x", OnDisk::kFound},
      {"glued, other case", "c", "X\\GAMES", "X/GAMES", OnDisk::kMissing},
      {"a drive's path ending in a slash", "c/", "GAMES", "Games", OnDisk::kFound},
  };
  DirCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DiskPath found;
    EXPECT_EQ(written(c.drive, c.below, cache, found), c.drive + c.written);
    EXPECT_EQ(found.on_disk, c.on_disk);
    EXPECT_EQ(found.unread, "");
  }
}

// A directory that cannot be read leaves the rest as given, and is told of
// once, with the system's error.
TEST_F(DiskCase, ADirectoryThatCannotBeRead) {
  DirCache cache;
  DiskPath found;
  EXPECT_EQ(written("c", "\\LOOP\\X\\y", cache, found), "c/Loop/X/y");
  EXPECT_EQ(found.on_disk, OnDisk::kUnknown);
  EXPECT_EQ(found.unread, "c/Loop");
  EXPECT_EQ(found.error, ELOOP);
  EXPECT_EQ(written("c", "\\loop\\Z", cache, found), "c/Loop/Z");
  EXPECT_EQ(found.on_disk, OnDisk::kUnknown);
  EXPECT_EQ(found.unread, "");
}

}  // namespace
}  // namespace modprep
