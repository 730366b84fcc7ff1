// Whole-program test: a directory's journal block carries the directory's
// own device, whatever device an entry of it has (the root of another
// mount, a btrfs subvolume), so that the undo gives back every name; and a
// merge keeps in its directory what cannot cross to another device.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "mount_namespace.h"
#include "own_device.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// A tmpfs mounted at Data/mnt of a game directory on a tmpfs, listed first
// or after Data/FILE.DAT: the mount point's move fails, and ends the loop of
// ./data with its warning; the undo then gives back every name the walk
// changed, counts only those in its question, and says nothing of the
// names it never reached.
TEST(OwnDevice, AMountPointInAWalkedDirectoryLeavesItsUndoWhole) {
  const std::string busy = "modprep: data/mnt: cannot be moved to TMP_THIS_IS_A_VERY_TMP_NAME: "
                           "Device or resource busy; the other names in data were left as they are\n";
  const std::string undo_head = "undo 0\nDo you want to undo the lowercasing of ";
  const std::string undo_tail = "(the walk of DATE)\n" + kPrompt +
                                "Data/\nData/FILE.DAT\nData/mnt/\nREADME.TXT\n";
  for (bool mount_first : {true, false}) {
    SCOPED_TRACE(mount_first ? "the mount point first" : "the mount point second");
    ScratchDir scratch;
    std::string refused;
    const std::string game = scratch.path() + "/mnt/Game";
    std::string got = on_fresh_file_system(
        "tmpfs", scratch.path(),
        [&](const std::string& mnt) {
          std::string state = mnt + "/state";
          make_dirs(game + "/Data/mnt");
          make_dirs(state);
          write_file(game + "/Data/FILE.DAT", "file");
          write_file(game + "/README.TXT", "readme");
          // A tmpfs lists its names in the order they were made, or in the
          // reverse: a name made again goes to the other end.
          if ((listing_order(game + "/Data")[0] == "mnt") != mount_first) {
            rmdir((game + "/Data/mnt").c_str());
            make_dirs(game + "/Data/mnt");
          }
          std::vector<std::string> order = listing_order(game + "/Data");
          if ((order[0] == "mnt") != mount_first) return std::string("the listing order stays");
          if (mount("tmpfs", (game + "/Data/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
            throw MountRefused(std::string("mounting a tmpfs: ") + std::strerror(errno));
          return walk_and_undo(game, state);
        },
        refused);
    if (!refused.empty()) GTEST_SKIP() << refused;
    std::string file = mount_first ? "data/FILE.DAT" : "data/file.dat";
    EXPECT_EQ(got, "walk 1\n" + busy + "data/\n" + file + "\ndata/mnt/\nreadme.txt\n" + undo_head +
                       (mount_first ? "2" : "3") + " names in " + game + "?\n" + undo_tail);
  }
}

// A btrfs subvolume `sub`, listed first in a walked directory (btrfs lists
// names in the order they were made), is moved through the temporary name
// like any directory and walked (the entries in it, on another device than
// the temporary name, keep their names); the undo then gives back every
// name the walk changed.
TEST(OwnDevice, ASubvolumeInAWalkedDirectoryLeavesItsUndoWhole) {
  ScratchDir scratch;
  if (!tests_run_as_root())
    GTEST_SKIP() << "needs root, to mount a btrfs file system of its own";
  const std::string mnt = scratch.path() + "/mnt";
  const std::string game = mnt + "/Game";
  make_dirs(mnt);
  std::string refused;
  std::string got = in_private_mount_namespace(
      [&] {
        std::string image = scratch.path() + "/fs.img";
        std::string make = "truncate -s 256M '" + image + "' && mkfs.btrfs -q -f '" + image +
                           "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mnt + "'";
        if (std::system(make.c_str()) != 0)
          throw MountRefused("making and mounting a btrfs image through a loop device");
        make_dirs(game);
        make_dirs(mnt + "/state");
        std::string sub = "btrfs subvolume create '" + game + "/sub' >/dev/null";
        if (std::system(sub.c_str()) != 0) throw std::runtime_error("btrfs subvolume create");
        write_file(game + "/sub/INNER.DAT", "inner");
        write_file(game + "/FILE.DAT", "file");
        make_dirs(game + "/Data");
        write_file(game + "/Data/AREA.DAT", "area");
        std::vector<std::string> order = listing_order(game);
        struct stat dir_st, sub_st;
        if (order[0] != "sub" || stat(game.c_str(), &dir_st) != 0 ||
            stat((game + "/sub").c_str(), &sub_st) != 0 || dir_st.st_dev == sub_st.st_dev)
          return std::string("sub is not a subvolume listed first");
        std::string text = walk_and_undo(game, mnt + "/state");
        umount2(mnt.c_str(), MNT_DETACH);
        return text;
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << "needs btrfs on a loop device: " << refused;
  EXPECT_EQ(got,
            "walk 1\nmodprep: sub/INNER.DAT: cannot be moved to TMP_THIS_IS_A_VERY_TMP_NAME: "
            "Invalid cross-device link; the other names in sub were left as they are\n"
            "data/\ndata/area.dat\nfile.dat\nsub/\nsub/INNER.DAT\nundo 0\n"
            "Do you want to undo the lowercasing of 3 names in " + game +
                "?\n(the walk of DATE)\n" + kPrompt +
                "Data/\nData/AREA.DAT\nFILE.DAT\nsub/\nsub/INNER.DAT\n");
}

// A merge meeting another device: the directory merged into, `override`, is
// a tmpfs of its own, or an entry of the directory merged, `Override/mnt`,
// is. Override is listed first, so that the walk meets it before the mount
// point: what cannot be moved stays in Override with a warning, Override
// stays, and the rest of the merge is made; the undo then gives back the
// tree. The game directory is on a tmpfs too.
struct MergeAcrossDevices {
  const char* label;
  const char* mount;  // the mount point below the game directory
  std::string expected;
};

// What walk_and_undo() gives, with GAME for the game directory's path. The
// mount point `override` cannot take the temporary name either, which ends
// its directory's loop as any such failure does.
const MergeAcrossDevices kMergesAcrossDevices[] = {
    {"the directory merged into on another device", "override",
     "walk 1\n"
     "modprep: Override/NEW.DAT: not moved into override: Invalid cross-device link; it "
     "stays in Override\n"
     "modprep: Override/mnt: not moved into override: Invalid cross-device link; it stays in "
     "Override\n"
     "modprep: override: cannot be moved to TMP_THIS_IS_A_VERY_TMP_NAME: Device or resource "
     "busy; the other names in this directory were left as they are\n"
     "Override/\nOverride/NEW.DAT\nOverride/mnt/\noverride/\noverride/old.dat\nreadme.txt\n"
     "undo 0\nDo you want to undo the lowercasing of 1 name in GAME?\n(the walk of DATE)\n" +
         kPrompt +
     "Override/\nOverride/NEW.DAT\nOverride/mnt/\nREADME.TXT\noverride/\noverride/old.dat\n"},
    {"an entry of the directory merged on another device", "Override/mnt",
     "walk 1\n"
     "modprep: Override/mnt: not moved into override: Device or resource busy; it stays in "
     "Override\n"
     "Override/\nOverride/mnt/\noverride/\noverride/new.dat\noverride/old.dat\nreadme.txt\n"
     "undo 0\nDo you want to undo the lowercasing of 3 names in GAME?\n(the walk of DATE)\n" +
         kPrompt +
     "Override/\nOverride/NEW.DAT\nOverride/mnt/\nREADME.TXT\noverride/\noverride/old.dat\n"},
};

TEST(OwnDevice, AMergeKeepsWhatCannotCrossToAnotherDevice) {
  for (const MergeAcrossDevices& c : kMergesAcrossDevices) {
    SCOPED_TRACE(c.label);
    ScratchDir scratch;
    std::string refused;
    const std::string game = scratch.path() + "/mnt/Game";
    std::string got = on_fresh_file_system(
        "tmpfs", scratch.path(),
        [&](const std::string& mnt) {
          std::string state = mnt + "/state";
          make_dirs(state);
          make_dirs(game + "/override");
          write_file(game + "/override/old.dat", "old");
          make_dirs(game + "/Override/mnt");
          write_file(game + "/Override/NEW.DAT", "new");
          write_file(game + "/README.TXT", "readme");
          // Override first in its directory's listing, its mount point last in its own.
          for (const std::string& dir : {game, game + "/Override"}) {
            std::vector<std::string> order = listing_order(dir);
            std::string first = dir == game ? "Override" : "NEW.DAT";
            if (order[0] == first) continue;
            std::string moved = dir + "/" + first, aside = dir + "/aside";
            if (rename(moved.c_str(), aside.c_str()) != 0 || rename(aside.c_str(), moved.c_str()) != 0)
              throw std::runtime_error("cannot make " + moved + " again");
            if (listing_order(dir)[0] != first) return std::string("the listing order stays");
          }
          if (mount("tmpfs", (game + "/" + c.mount).c_str(), "tmpfs", 0, "size=1m") != 0)
            throw MountRefused(std::string("mounting a tmpfs: ") + std::strerror(errno));
          if (std::string(c.mount) == "override") write_file(game + "/override/old.dat", "old");
          return walk_and_undo(game, state);
        },
        refused);
    if (!refused.empty()) GTEST_SKIP() << refused;
    std::string expected = c.expected;
    expected.replace(expected.find("GAME"), 4, game);
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace modprep_test
