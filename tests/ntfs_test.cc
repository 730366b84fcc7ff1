// Whole-program tests of the walk on NTFS through ntfs-3g, as on a Windows
// partition: that file system refuses renameat2's RENAME_NOREPLACE (EINVAL),
// so every move takes the walk's fallback, and it must end as on the local
// file system.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

void build(const Tree& tree, const std::string& root) {
  make_dirs(root);
  for (const std::string& d : tree.dirs) make_dirs(root + "/" + d);
  for (const std::string& f : tree.files) {
    make_dirs(root + "/" + f.substr(0, f.rfind('/') + 1));
    write_file(root + "/" + f, f);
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
  return s;
}

// The calls of `name` in the strace output `trace`.
std::vector<std::string> calls(const std::string& trace, const std::string& name) {
  std::vector<std::string> found;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    // "PID  name(arguments) = result"
    std::size_t at = line.find_first_not_of(' ', line.find(' '));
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
// be the same, and on NTFS every move must have gone through the fallback:
// each renameat2 refused with EINVAL and followed by a plain renameat.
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
                       "trace=renameat2,renameat"};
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
  std::vector<std::string> flagged = calls(trace, "renameat2"), plain = calls(trace, "renameat");
  EXPECT_FALSE(flagged.empty()) << trace;
  for (const std::string& call : flagged)
    EXPECT_NE(call.find("= -1 EINVAL"), std::string::npos) << call;
  EXPECT_EQ(plain.size(), flagged.size()) << trace;
}

}  // namespace
}  // namespace modprep_test
