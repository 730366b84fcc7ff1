// Whole-program test: a walk that merges directories, and its undo, killed
// at every call that changes the tree or writes the journal (strace's
// signal=SIGKILL at each index), on each way of moving and on the FUSE
// mounts: at every one with MODPREP_SWEEP=whole, else at a sample of each
// kind of call (sweep.h). The next walk ends the merge and lowers what the
// killed one did not; the next undo takes back what the killed one did not;
// the undos that follow give the tree of before back, every file under its
// inode where the file system keeps one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exfat_volume.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "sweep.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
const std::string kNothing =
    "modprep: nothing to undo: modprep changed no name in this directory that is not given back yet\n";
const std::string kNothingLeft =
    "modprep: nothing to undo: what modprep renamed in this directory has its old names again, or "
    "was renamed, replaced, moved or deleted since\n";
// Whether an undo's standard error says it has nothing to undo.
bool nothing_to_undo(const std::string& err) { return err == kNothing || err == kNothingLeft; }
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
  Fixture(const std::string& mount, const std::string& store, bool symlinks = true)
      : state(store) {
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
    if (symlinks && symlink("NEW.ITM", (dir + "/Override/Link").c_str()) != 0)
      throw std::runtime_error("symlink");
    write_file(dir + "/override/same.itm", "old same");
    write_file(dir + "/Override/same.itm", "new same");
    write_file(dir + "/MyMod/Tra/keep.tra", "older keep");
    write_file(dir + "/mymod/tra/keep.tra", "newer keep");
    write_file(dir + "/chitin.key", "newer key");
    // A mount that ignores case (exfat-fuse) holds one file of each pair:
    // there is no later one to make.
    if (read_file(dir + "/override/same.itm") == "new same") return;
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

// The empty files of the set-aside directories of `tree` (a snapshot):
// none of the fixture's pairs is empty, so each is a placeholder of a
// set-aside cut short, which looks like the file set aside, emptied.
std::vector<std::string> empty_set_aside_files(const std::vector<std::string>& tree) {
  std::vector<std::string> out;
  for (const std::string& line : tree) {
    std::size_t mode = line.find(' ');
    // "PATH MODE INODE CONTENT" for a file
    if (line.rfind("/.modprep-set-aside-", 0) == 0 &&
        S_ISREG(std::stoul(line.substr(mode + 1))) &&
        line.find(' ', line.find(' ', mode + 1) + 1) + 1 == line.size())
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
    if (line.find(" set aside in .modprep-set-aside-") != std::string::npos) continue;
    ++warnings;
    // A pair that the killed walk's moves left changed at once (see without_pairs()).
    if (line.find(", and neither is newer; both keep their names") != std::string::npos) continue;
    if (clean.find(line + "\n") != std::string::npos || nothing_to_undo(line + "\n")) continue;
    bool leftover = line.rfind("modprep: " + kTmp + ": ", 0) == 0 &&
                    (line.find(": put back as ") != std::string::npos ||
                     line.find(": removed: ") != std::string::npos);
    ++(leftover ? put_right : others);
  }
  bool ok = others == 0 && put_right <= 1 && r.status == (warnings == 0 ? 0 : 1);
  return ok ? "" : "status " + std::to_string(r.status) + ", " + r.err;
}

// Undoes every walk of the fixture, the newest first; with `may_put_right`
// each may put right one leftover. Returns what went wrong.
std::string undo_all(Fixture& f, const std::vector<std::string>& env, bool may_put_right = false) {
  std::string failures;
  for (int i = 0; i < 4; ++i) {
    RunResult undo = f.run(env, "y\n", {"--undo"});
    if (nothing_to_undo(undo.err)) return failures;
    if (may_put_right ? !unexpected(undo, "").empty() : !undo.err.empty() || undo.status != 0)
      failures += "undo " + std::to_string(i) + ": status " + std::to_string(undo.status) + ", " +
                  undo.err;
  }
  return failures;
}

// Where a sweep runs: on the local disk in a way of moving that the shim
// forces, or on a FUSE mount, with what that file system keeps.
struct SweptPlace {
  const char* label;
  std::string shim;    // forces the way on the local disk; "" for none
  const char* tool;    // "" for the local disk, "ntfs-3g" or "exfat-fuse"
  bool symlinks;       // the fixture's link inside a merged folder
  bool inodes;         // an entry keeps its inode number across its moves
};

const SweptPlace kPlaces[] = {
    {.label = "flag", .shim = "", .tool = "", .symlinks = true, .inodes = true},
    {.label = "links", .shim = "renameat2-einval", .tool = "", .symlinks = true, .inodes = true},
    {.label = "placeholders", .shim = "renameat2-einval,no-links", .tool = "", .symlinks = true,
     .inodes = true},
    {.label = "ntfs-3g", .shim = "", .tool = "ntfs-3g", .symlinks = true, .inodes = true},
    // A name of another case is the same entry there: the fixture's pairs
    // are one directory each, and nothing is merged.
    {.label = "exfat-fuse", .shim = "", .tool = "exfat-fuse", .symlinks = false,
     .inodes = false},
};

// Where a sweep builds its trees (below `mount`, or each in a scratch
// directory when it is empty), and the one journal store of all its trials.
struct Place {
  std::string mount, store;
};

// What a sweep kills, and what runs next: the same run again, or an undo.
struct Kill {
  bool is_undo, next_is_undo;
  const char* what;
};
const Kill kKills[] = {{.is_undo = false, .next_is_undo = false, .what = "walks"},
                       {.is_undo = false, .next_is_undo = true, .what = "walks then an undo"},
                       {.is_undo = true, .next_is_undo = true, .what = "undos"}};

// A walk (or, `k.is_undo`, the undo of a walk) killed at each call of each
// swept kind after its first question (every one, or a sample), at `where`
// in the way of `p`; then the next run of `k`, which may put right one
// leftover, and the undos. Returns the kills made, and the kill points in
// `points`; what went otherwise, up to the first such trial, goes to
// `failures`.
int sweep(const std::string& strace, const SweptPlace& p, const Kill& k, const Place& where,
          std::string& failures, int& points) {
  const bool is_undo = k.is_undo;
  std::vector<std::string> env;
  if (!p.shim.empty()) env = hostile_system(p.shim);
  const std::string answers = is_undo ? "y\n" : "y\nn\n";
  const std::vector<std::string> args = is_undo ? std::vector<std::string>{"--undo"}
                                                : std::vector<std::string>{};
  std::vector<std::string> walked;
  Counts counts;
  std::string clean;  // what the run unkilled says
  {
    Fixture f(where.mount, where.store, p.symlinks);
    if (is_undo) f.run(env, "y\nn\n");
    counts = count_calls(strace, f, env, answers, args);
    if (!is_undo) walked = snapshot(f.dir, false);
    failures += undo_all(f, env);
  }
  {
    Fixture f(where.mount, where.store, p.symlinks);
    if (is_undo) f.run(env, "y\nn\n");
    clean = f.run(env, answers, args).err;
    failures += undo_all(f, env);
  }
  // What an undo after a killed walk may say: nothing, or one leftover put right.
  if (k.next_is_undo && !is_undo) clean = "";
  int kills = 0;
  const std::string kind = std::string(p.label) + " " + k.what;
  for (const std::string& call : kSwept) {
    points += counts.all[call] - counts.before_main[call];
    for (int n : sweep_points(counts.before_main[call] + 1, counts.all[call], kind + ": " + call)) {
      std::string what = kind + " killed at " + call + " " + std::to_string(n);
      Fixture f(where.mount, where.store, p.symlinks);
      std::vector<std::string> built = snapshot(f.dir, p.inodes);
      if (is_undo) f.run(env, "y\nn\n");
      f.run(env, answers, args,
            {strace, "-f", "-o", "/dev/null", "-e",
             "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
      ++kills;
      RunResult next = k.next_is_undo ? f.run(env, "y\n", {"--undo"}) : f.run(env, answers, args);
      std::string wrong = unexpected(next, clean);
      if (!k.next_is_undo && without_pairs(snapshot(f.dir, false)) != without_pairs(walked))
        wrong += "the walked tree differs: " + ::testing::PrintToString(snapshot(f.dir, false)) +
                 "\nnot " + ::testing::PrintToString(walked) + "\n";
      if (!k.next_is_undo && !empty_set_aside_files(snapshot(f.dir, false)).empty())
        wrong += "the walk left an empty file set aside: " +
                 ::testing::PrintToString(empty_set_aside_files(snapshot(f.dir, false))) + "\n";
      wrong += undo_all(f, env);
      if (snapshot(f.dir, p.inodes) != built)
        wrong += "the undone tree: " + ::testing::PrintToString(snapshot(f.dir, p.inodes)) + "\n";
      if (!wrong.empty()) {
        failures += what + ": " + wrong;
        return kills;
      }
    }
  }
  return kills;
}

// Both sweeps of `p` with the store `store`, on its mount where it has one:
// what went wrong, or a line of the kills made. Sets `refused` where the
// mount is refused.
std::string sweep_both(const SweptPlace& p, const std::string& store, std::string& refused) {
  const std::string strace = find_strace();
  auto run = [&](const std::string& mnt) {
    std::string failures, counts;
    for (const Kill& k : kKills) {
      int points = 0;
      int kills = sweep(strace, p, k, {mnt, store}, failures, points);
      counts += std::to_string(kills) + " of " + std::to_string(points) + " " + k.what +
                " killed, ";
    }
    return failures.empty() ? "swept: " + counts : failures;
  };
  if (std::string(p.tool).empty()) return run("");
  if (std::string(p.tool) == "exfat-fuse") return on_exfat(run, refused);
  return on_ntfs(run, refused);
}

void PrintTo(const SweptPlace& p, std::ostream* os) { *os << p.label; }

class KilledMerge : public ::testing::TestWithParam<SweptPlace> {};

// A merging walk killed at each swept call, then the next walk or an undo,
// then the undos; and the undo of a merging walk killed at each swept call,
// then the next undo and the rest. On a FUSE mount the store is on the
// local disk.
TEST_P(KilledMerge, TheNextRunEndsTheMergeOrItsUndoAndTheUndosGiveTheTreeBack) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ASSERT_FALSE(find_strace().empty()) << "strace is needed";
  ScratchDir store;
  std::string refused;
  std::string got = sweep_both(GetParam(), store.path(), refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  ASSERT_EQ(got.rfind("swept: ", 0), 0u) << got;
  std::cout << "killed merges, " << GetParam().label << ": " << got.substr(7)
            << "every tree given back\n";
}

INSTANTIATE_TEST_SUITE_P(Places, KilledMerge, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<SweptPlace>& info) {
                           std::string name = info.param.label;
                           for (char& c : name)
                             if (c == ' ' || c == '-') c = '_';
                           return name;
                         });


// Trees enough for every kill point of a walk through lowntfs-3g, which
// meets no name to change and so makes few calls.
constexpr int kIgnoreCaseTrees = 48;

// `lines` of snapshot(), each in lower case, sorted.
std::vector<std::string> lowered(std::vector<std::string> lines) {
  for (std::string& line : lines)
    for (char& c : line) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Through lowntfs-3g -o ignore_case, which lists every name in lower case,
// the fixture's pairs, made through ntfs-3g, are names that the listing
// gives twice: the walk keeps both of each and merges nothing, and every
// other name it moves takes its listed name. A walk killed at each swept
// call, then the next walk, which says what an unkilled one says, and the
// undos; each tree, looked at through ntfs-3g again, holds every entry as
// made (inode, kind and content), under its old name or in lower case.
TEST(KilledMerge, ThroughLowntfsWithIgnoreCase) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  const std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  ScratchDir store;
  std::vector<std::unique_ptr<Fixture>> trees;
  std::vector<std::vector<std::string>> built;
  auto make = [&](const std::string& mnt) {
    for (int i = 0; i < kIgnoreCaseTrees + 2; ++i) {
      trees.push_back(std::make_unique<Fixture>(mnt, store.path()));
      built.push_back(snapshot(trees.back()->dir));
    }
    return std::string();
  };
  auto sweep_walks = [&](const std::string&) {
    Counts counts = count_calls(strace, *trees[0], {}, "y\nn\n", {});
    std::string clean = trees[1]->run({}, "y\nn\n").err, failures;
    std::size_t next = 2;
    int points = 0;
    for (const std::string& call : kSwept) {
      points += counts.all[call] - counts.before_main[call];
      for (int n : sweep_points(counts.before_main[call] + 1, counts.all[call],
                                "lowntfs-3g walk: " + call)) {
        if (next == trees.size()) return failures + "more kill points than trees\n";
        Fixture& f = *trees[next++];
        f.run({}, "y\nn\n", {},
              {strace, "-f", "-o", "/dev/null", "-e",
               "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
        // A leftover in the working directory, which the listing gives in
        // lower case, may be left for the undo to put right.
        std::string wrong = unexpected(f.run({}, "y\nn\n"), clean) + undo_all(f, {}, true);
        if (!wrong.empty()) failures += call + " " + std::to_string(n) + ": " + wrong + "\n";
      }
    }
    trees.resize(next);
    return failures + "swept: " + std::to_string(next - 2) + " of " + std::to_string(points) +
           " kill points\n";
  };
  auto look = [&](const std::string&) {
    std::string failures;
    for (std::size_t i = 2; i < trees.size(); ++i)
      if (lowered(snapshot(trees[i]->dir)) != lowered(built[i]))
        failures += "tree " + std::to_string(i) + ": " +
                    ::testing::PrintToString(snapshot(trees[i]->dir)) + "\n";
    return failures;
  };
  std::string refused;
  std::string got = on_ntfs_mounts({{"ntfs-3g", "", make},
                                    {"lowntfs-3g", "ignore_case", sweep_walks},
                                    {"ntfs-3g", "", look}},
                                   refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::size_t swept = got.find("swept: ");
  ASSERT_NE(swept, std::string::npos) << got;
  std::string line = got.substr(swept, got.find('\n', swept) + 1 - swept);
  EXPECT_EQ(got.erase(swept, line.size()), "");
  std::cout << "killed walks through lowntfs-3g with ignore_case: " << line.substr(7, line.size() - 8)
            << ", every entry kept\n";
}

}  // namespace
}  // namespace modprep_test
