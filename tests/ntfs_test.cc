// Whole-program tests of the walk on NTFS through ntfs-3g, as on a Windows
// partition: that file system refuses renameat2's RENAME_NOREPLACE (EINVAL),
// so every move takes the walk's fallback, and it must end as on the local
// file system.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_texts.h"
#include "leftover.h"
#include "ntfs_volume.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";

// A tree of ASCII names (NTFS keeps names as UTF-16) whose result does not
// depend on the order of the listings, which differs between the two file
// systems: no collision in the nested tree, and collisions that end alike
// whichever name comes first.
struct Tree {
  const char* label;
  std::vector<std::string> dirs;
  std::vector<std::string> files;  // each holding its own path
  std::vector<std::pair<std::string, std::string>> links;  // path, target
};

const Tree kTrees[] = {
    {"nested tree",
     {"Data/Sub", "Data/Empty", "EMPTY", "Data/.Cache/UPPER", ".Hidden/UPPER",
      "Mods/CastleMod/Sounds", "Mods/CastleMod/Maps/Deep"},
     {"README.TXT", "already", "Data/Sub/DEEP.BIN", "Data/" + kTmp, "Data/.Cache/UPPER/BIG",
      ".Hidden/UPPER/FILE.TXT", ".HIDDEN.TXT", "Mods/CastleMod/Sounds/BATTLE.OGG",
      "Mods/CastleMod/Maps/Deep/LEVEL1.MAP", "Mods/CastleMod/Readme.Txt"},
     {{"LinkDir", "Data"}, {"Data/LinkFile", "README.TXT"}, {"Dangling", "NOWHERE"}}},
    {"two files", {}, {"Sub/Foo", "Sub/foo"}, {}},
    {"two directories", {}, {"Sub/Data/Inner/DEEP", "Sub/data/keep"}, {}},
    {"a directory beside an empty one", {"Sub/data"}, {"Sub/Data/Inner/DEEP"}, {}},
    {"a directory beside a file", {}, {"Sub/Data/Inner/DEEP", "Sub/data"}, {}},
    {"a file beside a directory", {}, {"Sub/Foo", "Sub/foo/keep"}, {}},
};

// Builds `tree` in `root`, an installation directory: it holds baldur.ini.
void build(const Tree& tree, const std::string& root) {
  make_dirs(root);
  write_file(root + "/baldur.ini", "");
  for (const std::string& d : tree.dirs) make_dirs(root + "/" + d);
  std::vector<std::string> made;
  for (const std::string& f : tree.files) {
    make_dirs(root + "/" + f.substr(0, f.rfind('/') + 1));
    write_file(root + "/" + f, f);
    // Of two files of one lower-case name, the one made later is changed later.
    auto lower = [](std::string name) {
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return name;
    };
    for (const std::string& other : made)
      if (lower(other) == lower(f)) change_later(root + "/" + f, {root + "/" + other});
    made.push_back(f);
  }
  for (const auto& [path, target] : tree.links)
    if (symlink(target.c_str(), (root + "/" + path).c_str()) != 0)
      throw std::runtime_error("cannot link " + path);
}

// The walk in `dir`, with what it printed and what it left, every file with
// its content.
std::string walk(const std::string& dir, const std::vector<std::string>& wrapper = {}) {
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                             .cwd = dir,
                             .env = {asan_options("detect_leaks=0")},
                             .wrapper = wrapper});
  std::string s = "status " + std::to_string(r.status) + "\nstdout " + r.out + "stderr " + r.err;
  for (const std::string& entry : list_tree(dir)) {
    s += entry;
    struct stat st;
    if (lstat((dir + "/" + entry).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      s += " holds " + read_file(dir + "/" + entry);
    s += "\n";
  }
  return without_stamps(s);
}

// The calls of the `names` in the strace output `trace`, in their order.
std::vector<std::string> calls(const std::string& trace, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    // "PID  name(arguments) = result"
    std::size_t at = line.find_first_not_of(' ', line.find(' '));
    for (const std::string& name : names)
      if (at != std::string::npos && line.compare(at, name.size() + 1, name + "(") == 0)
        found.push_back(line.substr(at));
  }
  return found;
}

TEST(Ntfs, RenameWithoutReplacingIsRefusedThere) {
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) {
        write_file(mnt + "/A", "a");
        int r = renameat2(AT_FDCWD, (mnt + "/A").c_str(), AT_FDCWD, (mnt + "/B").c_str(),
                          RENAME_NOREPLACE);
        return r == 0 ? std::string("renamed") : std::string(std::strerror(errno));
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, std::strerror(EINVAL));
}

// Each tree is walked on the local file system and on NTFS; the results must
// be the same. On NTFS the flag is refused once (EINVAL) and never tried
// again; files move as hard links, directories onto an empty placeholder
// under the temporary name and then to their free new name: nothing is
// renamed onto an entry that the run did not make.
TEST(Ntfs, WalkEndsAsOnTheLocalFileSystem) {
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) {
        std::string s;
        int i = 0;
        for (const Tree& tree : kTrees) {
          std::string top = mnt + "/" + std::to_string(i++) + "/top";
          build(tree, top);
          std::vector<std::string> wrapper;
          // Quietly (-qq): a line on another thread's end would split the
          // walk's call it falls into.
          if (&tree == &kTrees[0])
            wrapper = {"strace", "-f", "-qq", "-o", mnt + "/trace", "-e",
                       "trace=renameat2,renameat,linkat,unlinkat,mkdirat"};
          s += std::string(tree.label) + "\n" + walk(top, wrapper);
        }
        return s + "\ntrace\n" + read_file(mnt + "/trace");
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::string local;
  for (const Tree& tree : kTrees) {
    ScratchDir dir;
    build(tree, dir.at("top"));
    local += std::string(tree.label) + "\n" + walk(dir.at("top"));
  }
  std::size_t at = got.find("\ntrace\n");
  ASSERT_NE(at, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, at), local);
  std::string trace = got.substr(at + 7);
  std::vector<std::string> flagged = calls(trace, {"renameat2"});
  ASSERT_EQ(flagged.size(), 1u) << trace;
  EXPECT_NE(flagged[0].find("= -1 EINVAL"), std::string::npos) << flagged[0];
  std::vector<std::string> moves = calls(trace, {"renameat"}), links = calls(trace, {"linkat"});
  EXPECT_FALSE(links.empty()) << trace;
  // Every rename onto the temporary name follows the run's own placeholder.
  std::vector<std::string> all = calls(trace, {"renameat", "linkat", "unlinkat", "mkdirat"});
  const std::string onto_tmp = "AT_FDCWD, \"" + kTmp + "\") = 0";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind("renameat(", 0) == 0 && all[i].find(onto_tmp) != std::string::npos) {
      EXPECT_TRUE(i > 0 && all[i - 1] == "mkdirat(AT_FDCWD, \"" + kTmp + "\", 0700) = 0") << trace;
    }
  }
  EXPECT_EQ((moves.size() + links.size()) % 2, 0u) << trace;
}

// Names of 237 to 255 UTF-16 units (up to 765 bytes of UTF-8), of files
// and directories, each alone and beside a name that differs only in case:
// lowered like any other, merged, or the older file set aside, nothing
// left behind.
TEST(Ntfs, LongNamesAreLoweredOrWarnedAbout) {
  struct Case {
    std::string name;  // begins with "A"
    bool is_dir;
    bool collision;
  };
  std::vector<Case> cases;
  for (int units : {237, 240, 250, 255})
    for (const std::string unit : {"b", "\xE2\x82\xAC"})
      for (bool is_dir : {false, true})
        for (bool collision : {false, true}) {
          std::string name = "A";
          for (int i = 1; i < units; ++i) name += unit;
          cases.push_back({name, is_dir, collision});
        }
  auto expected = [](const Case& c) {
    std::string lower = "a" + c.name.substr(1);
    // Two directories are merged; of two files the older is set aside.
    bool aside = c.collision && !c.is_dir;
    std::string s = "status 0\nstdout " + (kQ1 + kPrompt + kQ2 + kPrompt) + "stderr ";
    if (aside)
      s += "modprep: 1 older file was set aside in .modprep-set-aside-STAMP; modprep --undo "
           "puts it back\n";
    std::vector<std::string> tree = {"baldur.ini holds "};
    if (c.is_dir) {
      tree = {"baldur.ini holds ", lower + "/", lower + "/inner.txt holds in"};
      if (c.collision) tree.push_back(lower + "/keep holds keep");
    } else {
      tree = {"baldur.ini holds ", lower + " holds " + (c.collision ? "keep" : "up")};
      if (c.collision)
        tree.insert(tree.end(), {".modprep-set-aside-STAMP/",
                                 ".modprep-set-aside-STAMP/" + c.name + " holds up"});
    }
    std::sort(tree.begin(), tree.end());
    for (const std::string& entry : tree) s += entry + "\n";
    return s;
  };
  std::string refused;
  std::string got = on_ntfs(
      [&](const std::string& mnt) {
        std::string s;
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const Case& c = cases[i];
          std::string top = mnt + "/" + std::to_string(i), lower = "a" + c.name.substr(1);
          make_dirs(top);
          write_file(top + "/baldur.ini", "");
          if (c.is_dir) {
            make_dirs(top + "/" + c.name);
            write_file(top + "/" + c.name + "/INNER.TXT", "in");
            if (c.collision) {
              make_dirs(top + "/" + lower);
              write_file(top + "/" + lower + "/keep", "keep");
            }
          } else {
            write_file(top + "/" + c.name, "up");
            if (c.collision) write_file(top + "/" + lower, "keep");
            if (c.collision) change_later(top + "/" + lower, {top + "/" + c.name});
          }
          s += walk(top) + "--\n";
        }
        return s;
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::string want;
  for (const Case& c : cases) want += expected(c) + "--\n";
  EXPECT_EQ(without_stamps(got), want);
}

// NTFS keeps names as UTF-16 and refuses bytes that are no UTF-8: a name in
// UTF-8 is lowered to UTF-8, so that the volume takes it.
TEST(Ntfs, NamesInUtf8AreLoweredToNamesTheVolumeTakes) {
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) {
        make_dirs(mnt + "/top/Fran\xC3\xA7" "ais");
        write_file(mnt + "/top/baldur.ini", "");
        write_file(mnt + "/top/Fran\xC3\xA7" "ais/\xC3\x89T\xC3\x89.TXT", "x");
        return walk(mnt + "/top");
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "status 0\nstdout " + kQ1 + kPrompt + kQ2 + kPrompt + "stderr " +
                     "baldur.ini holds \n" + "fran\xC3\xA7" "ais/\n" +
                     "fran\xC3\xA7" "ais/\xC3\xA9t\xC3\xA9.txt holds x\n");
}

// On a volume so full that only a plain rename still works in the working
// directory, files are still lowered, as a hard link needs no more room; a
// directory, whose placeholder may need room, keeps its name with a warning
// if it does. Nothing is lost either way.
TEST(Ntfs, FullVolumeLosesNothing) {
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) {
        std::string top = mnt + "/top";
        make_dirs(top + "/ZDIR");
        write_file(top + "/ZDIR/INNER.TXT", "inner");
        write_file(top + "/baldur.ini", "");
        for (const char* f : {"A_1.DAT", "A_2.DAT", "A_3.DAT", "PROBE"})
          write_file(top + "/" + f, f);
        // Fill the volume: one large file, then empty ones until none fits,
        // then free them one by one until a plain rename works again.
        int fd = open((mnt + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
        static char block[1 << 16];
        off_t size = 0;
        for (ssize_t n; fd >= 0 && (n = write(fd, block, sizeof block)) > 0;) size += n;
        int small = 0;
        for (; small < 100000; ++small) {
          int f = open((mnt + "/s" + std::to_string(small)).c_str(), O_WRONLY | O_CREAT, 0644);
          if (f < 0) break;
          close(f);
        }
        const std::string probe = top + "/PROBE", moved = top + "/" + kTmp;
        while (rename(probe.c_str(), moved.c_str()) != 0 && size > 0) {
          if (small > 0)
            unlink((mnt + "/s" + std::to_string(--small)).c_str());
          else if (ftruncate(fd, size -= std::min<off_t>(size, 4096)) != 0)
            throw std::runtime_error("cannot shorten the filling");
        }
        close(fd);
        if (unlink(moved.c_str()) != 0) throw std::runtime_error("the probe cannot be removed");
        return walk(top);
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  const std::string files =
      "a_1.dat holds A_1.DAT\na_2.dat holds A_2.DAT\na_3.dat holds A_3.DAT\nbaldur.ini holds \n";
  const std::string dialogue = "stdout " + kQ1 + kPrompt + kQ2 + kPrompt;
  const std::string warned = "status 1\n" + dialogue +
                             "stderr modprep: ZDIR: cannot be moved to " + kTmp +
                             ": No space left on device; the other names in this directory were left as they are\n" +
                             "ZDIR/\nZDIR/INNER.TXT holds inner\n" + files;
  const std::string lowered =
      "status 0\n" + dialogue + "stderr " + files + "zdir/\nzdir/inner.txt holds inner\n";
  EXPECT_TRUE(got == warned || got == lowered) << got;
}

// Entries whose names differ only in case, made through a mount that tells
// them apart, then walked through lowntfs-3g with ignore_case, which lists
// every name in lower case and so gives each such name twice: those are
// neither renamed nor entered, one warning each says why, and everything
// else is lowered. Seen again through the first kind of mount, nothing is
// lost and no entry went into another.
TEST(Ntfs, NamesGivenTwiceByAMountThatIgnoresCaseStayAsTheyAre) {
  std::string refused;
  auto make = [](const std::string& mnt) {
    for (const char* d : {"g/Data/Override", "g/data", "g/Sub/Mix"}) make_dirs(mnt + "/" + d);
    for (const char* f : {"g/Data/Override/A", "g/data/B", "g/Sub/Foo", "g/Sub/foo", "g/Sub/BAR",
                          "g/Sub/Mix/X", "g/Sub/MIX", "g/Other.TXT", "g/baldur.ini"})
      write_file(mnt + "/" + f, f);
    return std::string();
  };
  // Only the run: a listing that gives a name twice misleads a look at the
  // tree through this mount.
  auto run = [](const std::string& mnt) {
    RunResult r = run_modprep(
        {.stdin_bytes = "y\nn\n", .cwd = mnt + "/g", .env = {asan_options("detect_leaks=0")}});
    return "status " + std::to_string(r.status) + "\nstdout " + r.out + "stderr " + r.err;
  };
  auto look = [](const std::string& mnt) {
    std::string s = "seen apart\n";
    for (const std::string& entry : list_tree(mnt + "/g")) {
      s += entry;
      struct stat st;
      if (lstat((mnt + "/g/" + entry).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        s += " holds " + read_file(mnt + "/g/" + entry);
      s += "\n";
    }
    return s;
  };
  std::string got = on_ntfs_mounts(
      {{"ntfs-3g", "", make}, {"lowntfs-3g", "ignore_case", run}, {"ntfs-3g", "", look}}, refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  const std::string why = " times (names that differ only in case, on a disk that ignores case)\n";
  EXPECT_EQ(got,
            "status 1\nstdout " + kQ1 + kPrompt + kQ2 + kPrompt +
                "stderr modprep: data: left as it is, with all it holds: this directory shows "
                "this name 2" + why +
                "modprep: sub/foo: left as it is, with all it holds: sub shows this name 2" + why +
                "modprep: sub/mix: left as it is, with all it holds: sub shows this name 2" + why +
                "seen apart\n"
                "Data/\n"
                "Data/Override/\n"
                "Data/Override/A holds g/Data/Override/A\n"
                "baldur.ini holds g/baldur.ini\n"
                "data/\n"
                "data/B holds g/data/B\n"
                "other.txt holds g/Other.TXT\n"
                "sub/\n"
                "sub/Foo holds g/Sub/Foo\n"
                "sub/MIX holds g/Sub/MIX\n"
                "sub/Mix/\n"
                "sub/Mix/X holds g/Sub/Mix/X\n"
                "sub/bar holds g/Sub/BAR\n"
                "sub/foo holds g/Sub/foo\n");
}

// A walk through lowntfs-3g with ignore_case, whose listing gives names in
// lower case that are not the names on disk, changes those names: it keeps
// its journal.
TEST(Ntfs, AWalkOnAMountThatIgnoresCaseKeepsItsJournal) {
  ScratchDir state;
  std::string refused;
  auto make = [](const std::string& mnt) {
    make_dirs(mnt + "/g/Data");
    write_file(mnt + "/g/Data/Save.DAT", "save");
    write_file(mnt + "/g/baldur.ini", "");
    return std::string();
  };
  auto run = [&](const std::string& mnt) {
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = mnt + "/g",
                               .env = {asan_options("detect_leaks=0"),
                                       "XDG_STATE_HOME=" + state.path()}});
    return "status " + std::to_string(r.status) + "\nstderr " + r.err + "journals " +
           std::to_string(list_names(state.path() + "/modprep").size()) + "\n";
  };
  auto look = [](const std::string& mnt) {
    std::string s;
    for (const std::string& entry : list_tree(mnt + "/g")) s += entry + "\n";
    return s;
  };
  std::string got = on_ntfs_mounts(
      {{"ntfs-3g", "", make}, {"lowntfs-3g", "ignore_case", run}, {"ntfs-3g", "", look}}, refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "status 0\nstderr journals 1\nbaldur.ini\ndata/\ndata/save.dat\n");
}

// A leftover under the temporary name in every listing order that NTFS's
// sorted listings give for the name sets.
TEST(Ntfs, TemporaryNameLeftInAnyDirectoryStaysAsItIs) {
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) { return every_leftover_failure(mnt); },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

// What a walk killed two levels down left (on NTFS, a file's second name
// or a directory on its placeholder's way), put right by a walk from the top.
TEST(Ntfs, LeftoverOfAKilledWalkBelowIsPutRight) {
  ScratchDir state;
  std::string refused;
  std::string got = on_ntfs(
      [&](const std::string& mnt) { return every_dead_walk_leftover_failure(mnt, state.path()); },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace modprep_test
