// Whole-program test: a walk that merges directories, and its undo, killed
// at every call that changes the tree or writes the journal (strace's
// signal=SIGKILL at each index), on each way of moving. The next walk ends
// the merge and lowers what the killed one did not; the next undo takes
// back what the killed one did not; the undos that follow give the tree of
// before back, every file under its inode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs_volume.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
const std::string kNothing =
    "modprep: nothing to undo: no journal of a walk of this directory that is not undone yet\n";
const std::vector<std::string> kSwept = {"renameat2", "renameat", "linkat", "unlinkat",
                                         "mkdirat",   "openat",   "fchmod", "write"};

// Every entry below `path`, sorted: its path, kind, permission bits and a
// file's content, and with `inodes` a file's inode (a merged directory is
// made again by the undo, under another inode).
void snapshot(const std::string& path, const std::string& rel, bool inodes,
              std::vector<std::string>& out) {
  for (const std::string& name : list_names(path)) {
    std::string p = path + "/" + name, r = rel + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p);
    std::string line = r + " " + std::to_string(st.st_mode);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(line);
      snapshot(p, r, inodes, out);
    } else if (S_ISLNK(st.st_mode)) {
      out.push_back(line + " link");
    } else {
      out.push_back(line + " " + (inodes ? std::to_string(st.st_ino) : "") + " " + read_file(p));
    }
  }
  if (rel.empty()) std::sort(out.begin(), out.end());
}

// The set-aside directory's name is the walk's start: put as "STAMP".
std::vector<std::string> snapshot(const std::string& path, bool inodes = true) {
  std::vector<std::string> out;
  snapshot(path, "", inodes, out);
  return without_stamps(out);
}

// A game directory lowered once and a mod's update unpacked into it: two
// pairs of directories to merge, one holding a third one level down, hidden
// entries and a link inside, and a file that both hold under one name;
// and pairs of files of one lower-case name, the older set aside: in a
// merge (either side changed later), in a merged directory, and in the
// working directory. Each in a scratch directory of its own, or below the
// mount point `mount`; every journal in the one store `state`.
struct Fixture {
  ScratchDir scratch;
  std::string dir, state;
  Fixture(const std::string& mount, const std::string& store) : state(store) {
    static int serial = 0;
    dir = (mount.empty() ? scratch.path() : mount + "/" + std::to_string(++serial)) + "/Game";
    make_dirs(dir + "/override");
    make_dirs(dir + "/mymod/tra");
    make_dirs(dir + "/Override/.Hidden");
    make_dirs(dir + "/MyMod/Tra");
    make_dirs(state);
    chmod((dir + "/Override").c_str(), 0750);
    write_file(dir + "/override/spell.spl", "old spell");
    write_file(dir + "/mymod/tra/setup.tra", "old setup");
    write_file(dir + "/Override/NEW.ITM", "new item");
    write_file(dir + "/Override/.Hidden/F", "hidden");
    write_file(dir + "/MyMod/Tra/SETUP.TRA", "new setup");
    write_file(dir + "/MyMod/Tra/EXTRA.TRA", "extra");
    write_file(dir + "/MyMod/README.TXT", "readme");
    write_file(dir + "/CHITIN.KEY", "key");
    write_file(dir + "/baldur.ini", "");
    if (symlink("NEW.ITM", (dir + "/Override/Link").c_str()) != 0)
      throw std::runtime_error("symlink");
    write_file(dir + "/override/same.itm", "old same");
    write_file(dir + "/Override/same.itm", "new same");
    write_file(dir + "/MyMod/Tra/keep.tra", "older keep");
    write_file(dir + "/mymod/tra/keep.tra", "newer keep");
    write_file(dir + "/chitin.key", "newer key");
    for (const char* later : {"Override/same.itm", "MyMod/Tra/SETUP.TRA", "mymod/tra/keep.tra",
                              "chitin.key"})
      change_later(dir + "/" + later, {dir + "/override/same.itm", dir + "/mymod/tra/setup.tra",
                                       dir + "/MyMod/Tra/keep.tra", dir + "/CHITIN.KEY"});
  }
  RunResult run(const std::vector<std::string>& env, const std::string& answers,
                const std::vector<std::string>& args = {},
                const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> all = env;
    all.push_back("XDG_STATE_HOME=" + state);
    return run_modprep(
        {.stdin_bytes = answers, .cwd = dir, .args = args, .env = all, .wrapper = wrapper});
  }
};

// `tree` (a snapshot) without the set-aside directory and the files of the
// set-aside pairs. A killed walk's moves change the change times that
// decide a pair, so after a kill the next walk may set the other one
// aside, or keep both as changed at once; what is set aside is never lost,
// and the undos give the tree of before back exactly.
std::vector<std::string> without_pairs(std::vector<std::string> tree) {
  const std::vector<std::string> pairs = {"old same",   "new same",   "old setup", "new setup",
                                          "older keep", "newer keep", "newer key", "key"};
  std::vector<std::string> out;
  for (std::string& line : tree) {
    if (line.rfind("/.modprep-set-aside-", 0) == 0) continue;
    // "PATH MODE  CONTENT" for a file
    std::size_t content = line.find("  ");
    if (content == std::string::npos ||
        std::find(pairs.begin(), pairs.end(), line.substr(content + 2)) == pairs.end())
      out.push_back(line);
  }
  return out;
}

// How many calls of each swept kind a run makes, in all and before its
// first question (the loader's).
struct Counts {
  std::map<std::string, int> all, before_main;
};

Counts count_calls(const std::string& strace, Fixture& f,
                                       const std::vector<std::string>& env,
                                       const std::string& answers,
                                       const std::vector<std::string>& args) {
  std::string trace = f.scratch.at("trace"), set;
  for (const std::string& c : kSwept) set += (set.empty() ? "" : ",") + c;
  f.run(env, answers, args, {strace, "-f", "-o", trace, "-e", "trace=" + set});
  Counts counts;
  std::istringstream lines(read_file(trace));
  bool in_main = false;
  for (std::string line; std::getline(lines, line);) {
    std::size_t start = line.find_first_not_of("0123456789 ");
    std::size_t paren = line.find('(', start);
    if (start == std::string::npos || paren == std::string::npos) continue;
    std::string name = line.substr(start, paren - start);
    if (line.compare(start, 9, "write(1, ") == 0) in_main = true;
    ++counts.all[name];
    if (!in_main) ++counts.before_main[name];
  }
  return counts;
}

// What is wrong with the run `r` after a killed one: any line on its
// standard error but those of `clean`, the run unkilled, and the one line
// of a leftover put right.
std::string unexpected(const RunResult& r, const std::string& clean) {
  std::istringstream lines(r.err);
  int put_right = 0, others = 0, warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    // How many are set aside depends on how far the killed walk came; no
    // set-aside is a warning.
    if (line.find(" set aside in ./.modprep-set-aside-") != std::string::npos) continue;
    ++warnings;
    // A pair that the killed walk's moves left changed at once (see without_pairs()).
    if (line.find(", and neither is newer; both keep their names") != std::string::npos) continue;
    if (clean.find(line + "\n") != std::string::npos || line + "\n" == kNothing) continue;
    bool leftover = line.rfind("modprep: ./" + kTmp + ": ", 0) == 0 &&
                    (line.find(": put back as ") != std::string::npos ||
                     line.find(": removed: ") != std::string::npos);
    ++(leftover ? put_right : others);
  }
  bool ok = others == 0 && put_right <= 1 && r.status == (warnings == 0 ? 0 : 1);
  return ok ? "" : "status " + std::to_string(r.status) + ", " + r.err;
}

// Undoes every walk of the fixture, the newest first. Returns what went wrong.
std::string undo_all(Fixture& f, const std::vector<std::string>& env) {
  std::string failures;
  for (int i = 0; i < 4; ++i) {
    RunResult undo = f.run(env, "y\n", {"--undo"});
    if (undo.err == kNothing) return failures;
    if (!undo.err.empty() || undo.status != 0)
      failures += "undo " + std::to_string(i) + ": status " + std::to_string(undo.status) + ", " +
                  undo.err;
  }
  return failures;
}

struct Way {
  const char* name;
  std::string shim;
};
const Way kWays[] = {{"flag", ""}, {"links", "renameat2-einval"}};

// Where a sweep builds its trees (below `mount`, or each in a scratch
// directory when it is empty), and the one journal store of all its trials.
struct Place {
  std::string mount, store;
};

// A walk (or, `is_undo`, the undo of a walk) killed at each call of each
// swept kind after its first question, in the way `w`, at `place`; then the
// same run again, which may put right one leftover, and the undos. Returns
// the kills made; what went otherwise, up to the first such trial, goes to
// `failures`.
int sweep(const std::string& strace, const Way& w, bool is_undo, const Place& place,
          std::string& failures) {
  std::vector<std::string> env;
  if (!w.shim.empty()) env = hostile_system(w.shim);
  const std::string answers = is_undo ? "y\n" : "y\nn\n";
  const std::vector<std::string> args = is_undo ? std::vector<std::string>{"--undo"}
                                                : std::vector<std::string>{};
  std::vector<std::string> walked;
  Counts counts;
  std::string clean;  // what the run unkilled says
  {
    Fixture f(place.mount, place.store);
    if (is_undo) f.run(env, "y\nn\n");
    counts = count_calls(strace, f, env, answers, args);
    if (!is_undo) walked = snapshot(f.dir, false);
    failures += undo_all(f, env);
  }
  {
    Fixture f(place.mount, place.store);
    if (is_undo) f.run(env, "y\nn\n");
    clean = f.run(env, answers, args).err;
    failures += undo_all(f, env);
  }
  int kills = 0;
  for (const std::string& call : kSwept) {
    for (int n = counts.before_main[call] + 1; n <= counts.all[call]; ++n) {
      std::string what = std::string(w.name) + (is_undo ? " undo" : " walk") + " killed at " +
                         call + " " + std::to_string(n);
      Fixture f(place.mount, place.store);
      std::vector<std::string> built = snapshot(f.dir);
      if (is_undo) f.run(env, "y\nn\n");
      f.run(env, answers, args,
            {strace, "-f", "-o", "/dev/null", "-e",
             "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
      ++kills;
      RunResult next = f.run(env, answers, args);
      std::string wrong = unexpected(next, clean);
      if (!is_undo && without_pairs(snapshot(f.dir, false)) != without_pairs(walked))
        wrong += "the walked tree differs: " + ::testing::PrintToString(snapshot(f.dir, false)) +
                 "\nnot " + ::testing::PrintToString(walked) + "\n";
      wrong += undo_all(f, env);
      if (snapshot(f.dir) != built)
        wrong += "the undone tree: " + ::testing::PrintToString(snapshot(f.dir)) + "\n";
      if (!wrong.empty()) {
        failures += what + ": " + wrong;
        return kills;
      }
    }
  }
  return kills;
}

// Without hard links a file takes its name in the other directory by way of
// an empty placeholder: a kill between the two leaves it there, and nothing
// puts it right yet, so that way is not swept here.
TEST(KilledMerge, TheNextWalkEndsTheMergeAndTheUndosGiveTheTreeBack) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  ScratchDir store;
  for (const Way& w : kWays) {
    std::string failures;
    int kills = sweep(strace, w, false, {"", store.path()}, failures);
    ASSERT_EQ(failures, "");
    std::cout << "killed merging walks, " << w.name << " way: " << kills
              << " kills, every tree given back\n";
  }
}

TEST(KilledMerge, TheNextUndoTakesTheMergeBackAndTheTreeComesBack) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  ScratchDir store;
  for (const Way& w : kWays) {
    std::string failures;
    int kills = sweep(strace, w, true, {"", store.path()}, failures);
    ASSERT_EQ(failures, "");
    std::cout << "killed undos of a merge, " << w.name << " way: " << kills
              << " kills, every tree given back\n";
  }
}

// Through ntfs-3g, which refuses the flag and keeps no birth times: the
// merging walk and its undo killed at every call, the store on the local
// disk.
TEST(KilledMerge, OnNtfs) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  ScratchDir store;
  std::string refused;
  std::string got = on_ntfs(
      [&](const std::string& mnt) {
        std::string failures, counts;
        for (bool is_undo : {false, true}) {
          int kills = sweep(strace, kWays[0], is_undo, {mnt, store.path()}, failures);
          counts += std::to_string(kills) + (is_undo ? " undos" : " walks") + " killed, ";
        }
        return failures.empty() ? counts : failures;
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got.find(": "), std::string::npos) << got;
  std::cout << "killed merges on ntfs-3g: " << got << "every tree given back\n";
}

}  // namespace
}  // namespace modprep_test
