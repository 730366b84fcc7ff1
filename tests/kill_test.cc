// Whole-program test: a walk killed at the calls that change the tree or
// write its journal (strace's signal=SIGKILL at an index), on each way of
// moving: at every one with MODPREP_SWEEP=whole, else at a sample of each
// kind of call (sweep.h). After each kill a second walk puts right what the
// first left and ends as an unkilled walk does; then modprep --undo, as often
// as there are journals, gives the tree back exactly, inodes and all. A
// leftover of a walk that is still at work (stopped) is left alone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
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
const std::vector<std::string> kSwept = {"renameat2", "renameat", "linkat", "unlinkat",
                                         "mkdirat",   "openat",   "write"};

// Every entry below `path`, sorted: its path, kind and content, and with
// `inodes` its inode.
void snapshot(const std::string& path, const std::string& rel, bool inodes,
              std::vector<std::string>& out) {
  for (const std::string& name : list_names(path)) {
    std::string p = path + "/" + name, r = rel + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p);
    std::string line = r + " " + std::to_string(st.st_mode & S_IFMT);
    if (inodes) line += " " + std::to_string(st.st_ino);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(line);
      snapshot(p, r, inodes, out);
    } else {
      out.push_back(line + " " + read_file(p));
    }
  }
  if (rel.empty()) std::sort(out.begin(), out.end());
}

std::vector<std::string> snapshot(const std::string& path, bool inodes) {
  std::vector<std::string> out;
  snapshot(path, "", inodes, out);
  return out;
}

// Where a test builds its trees: each in a scratch directory of its own
// with a journal store beside it (`mount` empty), or each in a directory of
// its own below the mount point `mount`, all with the one store `store` on
// the local disk. Without `links` (exFAT) no file has a second name.
struct Place {
  std::string mount;
  std::string store;
  bool links = true;
};

// A file hard-linked from outside the tree, a file with two names in one
// directory (with `links`; else two files), an empty file, an empty
// directory, a file two levels down, and entries that keep their names, in
// Top/Game. Top and Top/Game, where the walks start, each hold a baldur.ini.
struct Fixture {
  ScratchDir scratch;
  std::string root, top, dir, state;
  explicit Fixture(const Place& place = {}) {
    // A directory of its own on the mount, for each tree this process builds.
    static int serial = 0;
    root = place.mount.empty() ? scratch.path() : place.mount + "/" + std::to_string(++serial);
    top = root + "/Top";
    dir = top + "/Game";
    state = place.mount.empty() ? scratch.at("state") : place.store;
    make_dirs(dir + "/Data/EMPTY");
    make_dirs(dir + "/Data/Sub");
    write_file(dir + "/Data/Sub/DEEP.DAT", "deep");
    make_dirs(dir + "/maps");
    make_dirs(state);
    write_file(dir + "/Data/SAVE.DAT", "save");
    write_file(dir + "/Data/ZERO.DAT", "");
    write_file(dir + "/README.TXT", "readme");
    write_file(dir + "/maps/w.map", "w");
    write_file(dir + "/baldur.ini", "");
    write_file(top + "/baldur.ini", "");
    write_file(dir + "/Data/A.DAT", "a and b");
    if (!place.links) {
      write_file(dir + "/Data/B.DAT", "a and b");
    } else if (link((dir + "/Data/SAVE.DAT").c_str(), (root + "/backup").c_str()) != 0 ||
               link((dir + "/Data/A.DAT").c_str(), (dir + "/Data/B.DAT").c_str()) != 0) {
      throw std::runtime_error("link");
    }
  }
  RunResult run(const std::vector<std::string>& shim_env, const std::string& answers,
                const std::vector<std::string>& args = {},
                const std::vector<std::string>& wrapper = {},
                std::function<void(pid_t)> while_running = nullptr, const std::string& cwd = "") {
    std::vector<std::string> env = shim_env;
    env.push_back("XDG_STATE_HOME=" + state);
    return run_modprep({.stdin_bytes = answers,
                        .cwd = cwd.empty() ? dir : cwd,
                        .args = args,
                        .env = env,
                        .wrapper = wrapper,
                        .while_running = while_running});
  }
};

// How many calls of each swept kind a run makes, in all and before its
// first question (the loader's).
struct Counts {
  std::map<std::string, int> all, before_main;
};

// The strace options that trace every swept kind of call into `trace`.
std::vector<std::string> tracing(const std::string& strace, const std::string& trace) {
  std::string set;
  for (const std::string& c : kSwept) set += (set.empty() ? "" : ",") + c;
  return {strace, "-f", "-o", trace, "-e", "trace=" + set};
}

// The calls that strace wrote into `trace`, counted.
Counts count_traced(const std::string& trace) {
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

// How many calls of each swept kind a walk of a tree at `place` makes.
Counts count_calls(const std::string& strace, const std::vector<std::string>& env,
                   const Place& place = {}) {
  Fixture f(place);
  std::string trace = f.scratch.at("trace");
  f.run(env, "y\nn\n", {}, tracing(strace, trace));
  return count_traced(trace);
}

// How many calls of each swept kind an undo of a walk of a tree at `place`
// makes.
Counts count_undo_calls(const std::string& strace, const std::vector<std::string>& env,
                        const Place& place = {}) {
  Fixture f(place);
  f.run(env, "y\nn\n");
  std::string trace = f.scratch.at("trace");
  f.run(env, "y\n", {"--undo"}, tracing(strace, trace));
  return count_traced(trace);
}

// The count of `call` in `of`, 0 where it has none.
int count_of(const std::map<std::string, int>& of, const std::string& call) {
  auto it = of.find(call);
  return it == of.end() ? 0 : it->second;
}

// The kill points of `call` that this run sweeps (sweep.h), among those
// that `counts` found after the loader's: `sweep` names the sweep.
std::vector<int> kill_points(const Counts& counts, const std::string& call,
                             const std::string& sweep) {
  return sweep_points(count_of(counts.before_main, call) + 1, count_of(counts.all, call),
                      sweep + ": " + call);
}

// How many kill points `counts` found after the loader's, of every swept
// kind.
int all_kill_points(const Counts& counts) {
  int points = 0;
  for (const std::string& call : kSwept)
    points += count_of(counts.all, call) - count_of(counts.before_main, call);
  return points;
}

// Undoes every walk of `cwd` that `f` keeps a journal of, the newest first;
// each must give every name back without a warning. Returns what went
// wrong, or "".
std::string undo_failures(Fixture& f, const std::vector<std::string>& env, const std::string& cwd,
                          const std::string& what) {
  std::string failures;
  for (int i = 0; i < 4; ++i) {
    RunResult undo = f.run(env, "y\n", {"--undo"}, {}, nullptr, cwd);
    if (undo.err == kNothing) return failures;
    if (undo.err != "" || undo.status != 0)
      failures += what + ", undo " + std::to_string(i) + " in " + cwd + ": status " +
                  std::to_string(undo.status) + ", " + undo.err + "\n";
  }
  return failures;
}

// The ways of moving on the local file system, each forced by the shim.
struct LocalWay {
  const char* way;
  std::string shim;
};
const LocalWay kLocalWays[] = {
    {"flag", ""}, {"links", "renameat2-einval"}, {"placeholders", "renameat2-einval,no-links"}};

// The walk killed in Game; the second walk started in Game itself, or in
// Top, where it meets the leftover in ./game, a directory below it.
TEST(KilledWalk, ASecondWalkPutsRightWhatItLeftAndTheUndosGiveTheTreeBack) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  for (bool from_top : {false, true}) {
    for (const LocalWay& w : kLocalWays) {
      std::vector<std::string> env;
      if (!w.shim.empty()) env = hostile_system(w.shim);
      std::vector<std::string> walked;
      {
        Fixture f;
        RunResult r = f.run(env, "y\nn\n", {}, {}, nullptr, from_top ? f.top : f.dir);
        ASSERT_EQ(r.status, 0) << w.way << ": " << r.err;
        walked = snapshot(f.top, false);
      }
      Counts counts = count_calls(strace, env);
      int kills = 0, put_right = 0;
      const std::string head = "modprep: " + std::string(from_top ? "game/" : "") + kTmp + ": ";
      const std::string sweep = std::string("walk, ") + w.way + (from_top ? ", from Top" : "");
      for (const std::string& call : kSwept) {
        for (int n : kill_points(counts, call, sweep)) {
          std::string what = std::string(w.way) + (from_top ? ", from Top: " : ": ") + call + " " +
                             std::to_string(n);
          Fixture f;
          std::vector<std::string> built = snapshot(f.top, true);
          RunResult killed =
              f.run(env, "y\nn\n", {},
                    {strace, "-f", "-o", "/dev/null", "-e",
                     "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
          ++kills;
          RunResult second = f.run(env, "y\nn\n", {}, {}, nullptr, from_top ? f.top : f.dir);
          EXPECT_EQ(second.status, second.err.empty() ? 0 : 1) << what;
          // At most the one warning of what was put right.
          if (!second.err.empty()) {
            ++put_right;
            EXPECT_EQ(second.err.rfind(head, 0), 0u) << what << second.err;
            EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1)
                << what << second.err;
            EXPECT_TRUE(second.err.find(": put back as ") != std::string::npos ||
                        second.err.find(": removed: ") != std::string::npos)
                << what << second.err;
          }
          EXPECT_EQ(snapshot(f.top, false), walked) << what << " (killed: " << killed.status << ")";
          if (from_top) {
            EXPECT_EQ(undo_failures(f, env, f.top, what), "");
          }
          EXPECT_EQ(undo_failures(f, env, f.dir, what), "");
          EXPECT_EQ(snapshot(f.top, true), built) << what;
          if (::testing::Test::HasFailure()) return;
        }
      }
      std::cout << "killed walks, " << w.way << " way, the next walk "
                << (from_top ? "from the directory above" : "in the same directory") << ": "
                << kills << " of " << all_kill_points(counts) << " kill points, " << put_right
                << " leftovers put right, every tree given back\n";
    }
  }
}

// An undo killed at each swept call (every one, or a sample of each kind)
// that changes the tree or writes the journal, on each way of moving; then
// the next run in that directory, a walk or an undo, puts right what the
// killed undo left (at most one warning), and the undos that follow give the
// tree back exactly.
TEST(KilledUndo, TheNextWalkOrUndoPutsRightWhatItLeftAndTheTreeComesBack) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  const std::string head = "modprep: " + kTmp + ": ";
  for (const LocalWay& w : kLocalWays) {
    std::vector<std::string> env;
    if (!w.shim.empty()) env = hostile_system(w.shim);
    Counts counts = count_undo_calls(strace, env);
    int kills = 0, put_right = 0;
    for (bool next_is_undo : {false, true}) {
      const std::string sweep =
          std::string("undo, ") + w.way + (next_is_undo ? ", then an undo" : ", then a walk");
      for (const std::string& call : kSwept) {
        for (int n : kill_points(counts, call, sweep)) {
          std::string what = std::string(w.way) + ": " + call + " " + std::to_string(n) +
                             (next_is_undo ? ", then an undo" : ", then a walk");
          Fixture f;
          std::vector<std::string> built = snapshot(f.top, true);
          RunResult walked = f.run(env, "y\nn\n");
          ASSERT_EQ(walked.status, 0) << what << walked.err;
          f.run(env, "y\n", {"--undo"},
                {strace, "-f", "-o", "/dev/null", "-e",
                 "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
          ++kills;
          RunResult next = next_is_undo ? f.run(env, "y\n", {"--undo"}) : f.run(env, "y\nn\n");
          EXPECT_TRUE(next.status == 0 || next.status == 1) << what << next.err;
          // At most the one warning of what was put right, or that there
          // was nothing left to undo.
          if (!next.err.empty() && next.err != kNothing) {
            ++put_right;
            EXPECT_EQ(next.err.rfind(head, 0), 0u) << what << next.err;
            EXPECT_EQ(std::count(next.err.begin(), next.err.end(), '\n'), 1) << what << next.err;
            EXPECT_TRUE(next.err.find(": put back as ") != std::string::npos ||
                        next.err.find(": removed: ") != std::string::npos)
                << what << next.err;
          }
          std::vector<std::string> names = list_names(f.dir);
          EXPECT_EQ(std::find(names.begin(), names.end(), kTmp), names.end()) << what;
          EXPECT_EQ(undo_failures(f, env, f.dir, what), "");
          EXPECT_EQ(snapshot(f.top, true), built) << what;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
    std::cout << "killed undos, " << w.way << " way, then a walk and then an undo: " << kills
              << " of " << 2 * all_kill_points(counts) << " kill points, " << put_right
              << " leftovers put right, every tree given back\n";
  }
}

// A FUSE mount the sweeps run on, and what it keeps: hard links, an entry's
// inode number across its moves, and the case of a name; a mount that does
// not keep case is looked at through ntfs-3g after the sweep.
struct FuseMount {
  const char* label;
  const char* tool;  // "ntfs-3g", "lowntfs-3g" or "exfat-fuse"
  const char* options;
  bool links, inodes, keeps_case;
};

const FuseMount kFuseMounts[] = {
    {.label = "ntfs-3g", .tool = "ntfs-3g", .options = "",
     .links = true, .inodes = true, .keeps_case = true},
    {.label = "lowntfs-3g with ignore_case", .tool = "lowntfs-3g", .options = "ignore_case",
     .links = true, .inodes = true, .keeps_case = false},
    {.label = "exfat-fuse", .tool = "exfat-fuse", .options = "",
     .links = false, .inodes = false, .keeps_case = true},
};

// A tree that a sweep left on a mount that ignores case, to be looked at
// through one that keeps it: its Top, the kill it took, and what every run
// after the kill printed on standard error.
struct LeftTree {
  std::string top, what, warnings;
};

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  return s;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += "  " + line + "\n";
  return s;
}

// What is wrong with what `next`, the run after a killed one, printed: more
// than the one warning, starting with `head`, that the leftover under the
// temporary name was put right (or, after an undo, that nothing was left to
// undo), or a status that does not go with it. Counts those warnings in
// `put_right`.
// The phrase of the undo's warning for a directory it does not know for the
// walk's: on a mount whose moves may give an entry another number (exFAT),
// what is in it keeps its lower-case name.
const std::string kNotTheDirectory =
    ": not the directory modprep renamed names in (replaced since)";

// `err` without the lines of kNotTheDirectory where `numbers_kept` is false.
std::string known_directories(const std::string& err, bool numbers_kept) {
  if (numbers_kept) return err;
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find(kNotTheDirectory) == std::string::npos) kept += line + "\n";
  return kept;
}

std::string next_run_failure(const RunResult& run, bool is_walk, const std::string& head,
                             const std::string& what, int& put_right, bool numbers_kept = true) {
  RunResult next = run;
  next.err = known_directories(run.err, numbers_kept);
  bool quiet = next.err.empty() || (!is_walk && next.err == kNothing);
  bool status_fits = is_walk ? next.status == (next.err.empty() ? 0 : 1)
                             : next.status == 0 || next.status == 1;
  if (!quiet) ++put_right;
  bool warning_fits = quiet || (next.err.rfind(head, 0) == 0 &&
                                std::count(next.err.begin(), next.err.end(), '\n') == 1 &&
                                (next.err.find(": put back as ") != std::string::npos ||
                                 next.err.find(": removed: ") != std::string::npos));
  if (status_fits && warning_fits) return "";
  return what + ": the next " + (is_walk ? "walk" : "undo") + " ended with " +
         std::to_string(next.status) + " and printed: " + next.err + "\n";
}

// What is wrong with the tree `f` after the run that followed a kill and
// then the undos (in Top first, with `in_top`): the undos' failures, an
// entry under the temporary name, or a tree other than `built`. On a mount
// that ignores case the tree is kept in `left` for a look through another
// mount instead.
std::string after_undos_failure(const FuseMount& m, Fixture& f, const std::string& what,
                                const std::string& next_err, bool in_top,
                                const std::vector<std::string>& built,
                                std::vector<LeftTree>& left) {
  std::string failures;
  for (const std::string& line : snapshot(f.top, false))
    if (lowered(line).find(lowered(kTmp)) != std::string::npos)
      failures += what + ": " + line + " is left\n";
  std::string undone = in_top ? undo_failures(f, {}, f.top, what) : "";
  undone += undo_failures(f, {}, f.dir, what);
  if (!m.keeps_case) {
    left.push_back({.top = f.top, .what = what, .warnings = next_err + undone});
    return failures;
  }
  std::vector<std::string> now = snapshot(f.top, m.inodes);
  if (m.inodes || undone.empty()) {
    if (now != built) failures += what + ": the undos left\n" + joined(now);
    return failures + undone;
  }
  // Where a move may give an entry another number (exFAT), the undo may
  // not know a directory for the walk's, and says so: what is in it keeps
  // its lower-case name. Every entry is there, under its old name or that
  // name in lower case.
  std::istringstream lines(undone);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find(", undo ") == std::string::npos &&
        line.find(kNotTheDirectory) == std::string::npos)
      failures += what + ": " + line + "\n";
  std::set<std::string> want;
  for (const std::string& line : built) want.insert(lowered(line));
  for (const std::string& line : now)
    if (!want.erase(lowered(line)))
      failures += what + ": " + line + " is not an entry of the tree under a name of its own\n";
  for (const std::string& line : want) failures += what + ": " + line + " is gone\n";
  return failures;
}

// The kill points of a walk in Game of a tree at `place` on `m` that this
// run sweeps, each followed by a second walk in Game, or in Top with
// `from_top`, and the undos: what went wrong, a line each, and a line
// "swept: ..." with the number of kill points.
std::string swept_walks_from(const FuseMount& m, const Place& place, bool from_top,
                             std::vector<LeftTree>& left) {
  const std::string strace = find_strace();
  const std::string where = from_top ? ", the next walk from Top" : "";
  std::vector<std::string> walked;
  {
    Fixture f(place);
    RunResult r = f.run({}, "y\nn\n", {}, {}, nullptr, from_top ? f.top : f.dir);
    if (r.status != 0)
      return std::string(m.label) + ": an unkilled walk ended with " + std::to_string(r.status) +
             ": " + r.err;
    walked = snapshot(f.top, false);
  }
  Counts counts = count_calls(strace, {}, place);
  int kills = 0, put_right = 0;
  std::string failures;
  const std::string head = "modprep: " + std::string(from_top ? "game/" : "") + kTmp + ": ";
  for (const std::string& call : kSwept) {
    for (int n : kill_points(counts, call, std::string(m.label) + ", walk" + where)) {
      std::string what = std::string(m.label) + ": walk killed at " + call + " " +
                         std::to_string(n) + where;
      Fixture f(place);
      std::vector<std::string> built = snapshot(f.top, m.inodes);
      f.run({}, "y\nn\n", {},
            {strace, "-f", "-o", "/dev/null", "-e",
             "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
      ++kills;
      RunResult second = f.run({}, "y\nn\n", {}, {}, nullptr, from_top ? f.top : f.dir);
      failures += next_run_failure(second, true, head, what, put_right);
      std::vector<std::string> now = snapshot(f.top, false);
      if (now != walked) failures += what + ": the second walk left\n" + joined(now);
      failures += after_undos_failure(m, f, what, second.err, from_top, built, left);
    }
  }
  return failures + "swept: killed walks on " + m.label + ", the next walk " +
         (from_top ? "from the directory above" : "in the same directory") + ": " +
         std::to_string(kills) + " of " + std::to_string(all_kill_points(counts)) +
         " kill points, " + std::to_string(put_right) + " leftovers put right\n";
}

// Both sweeps of swept_walks_from(): the next walk in Game, then in Top.
std::string swept_walks(const FuseMount& m, const Place& place, std::vector<LeftTree>& left) {
  return swept_walks_from(m, place, false, left) + swept_walks_from(m, place, true, left);
}

// On a mount that ignores case, whose listing gives every name in lower
// case, a walk's journal records no change of name: the undo after it has
// nothing to undo, and so no call to kill. What is wrong with that, or "";
// the tree is kept in `left`.
std::string nothing_to_undo_failure(const FuseMount& m, const Place& place,
                                    std::vector<LeftTree>& left) {
  Fixture f(place);
  RunResult walked = f.run({}, "y\nn\n"), undo = f.run({}, "y\n", {"--undo"});
  left.push_back({.top = f.top, .what = std::string(m.label) + ": an undo after a walk",
                  .warnings = walked.err + undo.err});
  if (walked.status == 0 && undo.err == kNothing && undo.status == 1) return "";
  return std::string(m.label) + ": a walk ended with " + std::to_string(walked.status) +
         walked.err + ", the undo after it with " + std::to_string(undo.status) + ": " + undo.err +
         "\n";
}

// The kill points of an undo of a walk of a tree at `place` on `m` that
// this run sweeps, each followed by a walk or an undo in that directory and
// the undos: what went wrong, a line each, and a line "swept: ..." with the
// number of kill points.
std::string swept_undos(const FuseMount& m, const Place& place, std::vector<LeftTree>& left) {
  const std::string strace = find_strace();
  Counts counts = count_undo_calls(strace, {}, place);
  int kills = 0, put_right = 0;
  std::string failures;
  if (!m.keeps_case) failures += nothing_to_undo_failure(m, place, left);
  for (bool next_is_undo : {false, true}) {
    const std::string sweep =
        std::string(m.label) + ", undo" + (next_is_undo ? ", then an undo" : ", then a walk");
    for (const std::string& call : kSwept) {
      for (int n : kill_points(counts, call, sweep)) {
        std::string what = std::string(m.label) + ": undo killed at " + call + " " +
                           std::to_string(n) + (next_is_undo ? ", then an undo" : ", then a walk");
        Fixture f(place);
        std::vector<std::string> built = snapshot(f.top, m.inodes);
        RunResult walked = f.run({}, "y\nn\n");
        if (walked.status != 0) return what + ": the walk ended with " + walked.err;
        f.run({}, "y\n", {"--undo"},
              {strace, "-f", "-o", "/dev/null", "-e",
               "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
        ++kills;
        RunResult next = next_is_undo ? f.run({}, "y\n", {"--undo"}) : f.run({}, "y\nn\n");
        failures += next_run_failure(next, !next_is_undo, "modprep: " + kTmp + ": ", what,
                                     put_right, m.inodes);
        failures += after_undos_failure(m, f, what, next.err, false, built, left);
      }
    }
  }
  return failures + "swept: killed undos on " + m.label + ": " + std::to_string(kills) + " of " +
         std::to_string(2 * all_kill_points(counts)) + " kill points, " +
         std::to_string(put_right) + " leftovers put right\n";
}

// The name a line of snapshot() gives its entry: the last part of its path.
std::string entry_name(const std::string& line) {
  std::string path = line.substr(0, line.find(' '));
  return path.substr(path.rfind('/') + 1);
}

// What is wrong with the trees in `left`, seen through a mount that keeps
// case: each must hold the entries of `original` and nothing else (nothing
// under the temporary name), each under its old name, its name in lower
// case or a name a warning of its runs gives. Ends with a line "seen: ..."
// that counts the entries with capitals that ended under each.
std::string case_failures(const std::vector<LeftTree>& left,
                          const std::vector<std::string>& original) {
  std::map<std::string, std::string> by_lowered;
  for (const std::string& line : original) by_lowered[lowered(line)] = line;
  int kept = 0, lowered_names = 0, warned = 0;
  std::string failures;
  for (const LeftTree& t : left) {
    std::vector<std::string> now = snapshot(t.top, false);
    std::map<std::string, std::string> seen;
    for (const std::string& line : now) seen[lowered(line)] = line;
    bool same_entries = seen.size() == by_lowered.size();
    for (const auto& [key, line] : seen) same_entries = same_entries && by_lowered.count(key);
    if (!same_entries) {
      failures += t.what + ": seen through ntfs-3g, the tree is\n" + joined(now);
      continue;
    }
    for (const auto& [key, line] : seen) {
      std::string old = entry_name(by_lowered[key]), name = entry_name(line);
      if (old == lowered(old)) continue;
      if (name == old) {
        ++kept;
      } else if (name == lowered(old)) {
        ++lowered_names;
      } else if (t.warnings.find("/" + name) != std::string::npos) {
        ++warned;
      } else {
        failures += t.what + ": " + line + " is neither its old name nor in lower case\n";
      }
    }
  }
  return failures + "seen: " + std::to_string(left.size()) +
         " trees through ntfs-3g after the undos, their entries with capitals: " +
         std::to_string(kept) + " under their old names, " + std::to_string(lowered_names) +
         " in lower case, " + std::to_string(warned) + " under a name a warning gives\n";
}

using Sweep = std::string (*)(const FuseMount&, const Place&, std::vector<LeftTree>&);

// `sweep` on a fresh volume mounted as `m` says, with one journal store on
// the local disk for all its trials: prints its "swept: " and "seen: "
// lines and fails with the rest. Skipped where the mount is refused.
void sweep_on(const FuseMount& m, Sweep sweep) {
  ASSERT_FALSE(find_strace().empty()) << "strace is needed";
  ScratchDir store;
  std::vector<LeftTree> left;
  std::vector<std::string> original;
  {
    Fixture local;
    original = snapshot(local.top, false);
  }
  auto run = [&](const std::string& mnt) {
    return sweep(m, {.mount = mnt, .store = store.at("state"), .links = m.links}, left);
  };
  auto look = [&](const std::string&) { return case_failures(left, original); };
  std::string refused, got;
  if (std::string(m.tool) == "exfat-fuse")
    got = on_exfat(run, refused);
  else if (m.keeps_case)
    got = on_ntfs_mounts({{m.tool, m.options, run}}, refused);
  else
    got = on_ntfs_mounts({{m.tool, m.options, run}, {"ntfs-3g", "", look}}, refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::istringstream lines(got);
  std::string failures;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("swept: ", 0) == 0 || line.rfind("seen: ", 0) == 0)
      std::cout << line.substr(line.find(' ') + 1) << "\n";
    else
      failures += line + "\n";
  }
  if (!failures.empty()) ADD_FAILURE() << m.label << ":\n" << failures;
}

void PrintTo(const FuseMount& m, std::ostream* os) { *os << m.label; }

class KilledOnFuse : public ::testing::TestWithParam<FuseMount> {};

// A walk killed at each swept call (every one, or a sample of each kind), on
// the mount; then a second walk in the same directory, or in the one above,
// puts right what it left (at most one warning) and ends as an unkilled walk
// does, and the undos give the tree back (on exFAT by path, kind and
// content).
TEST_P(KilledOnFuse, ASecondWalkPutsRightWhatAKilledWalkLeftAndTheUndosGiveTheTreeBack) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  sweep_on(GetParam(), swept_walks);
}

// An undo killed at each swept call (every one, or a sample of each kind),
// on the mount; then a walk or an undo in that directory puts right what it
// left, and the undos that follow give the tree back; through a mount that ignores case, every
// entry ends under its old name, in lower case or under a name a warning
// gives, and nothing under the temporary name.
TEST_P(KilledOnFuse, TheNextWalkOrUndoPutsRightWhatAKilledUndoLeftAndTheTreeComesBack) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  sweep_on(GetParam(), swept_undos);
}

INSTANTIATE_TEST_SUITE_P(Mounts, KilledOnFuse, ::testing::ValuesIn(kFuseMounts),
                         [](const ::testing::TestParamInfo<FuseMount>& info) {
                           std::string name = info.param.label;
                           for (char& c : name)
                             if (c == ' ' || c == '-') c = '_';
                           return name;
                         });

// A walk killed right after its Nth take of the temporary name, then at
// once modprep --undo, on each way of moving: the undo, which holds that
// walk's journal, puts the leftover back first, with one warning, and gives
// the tree back exactly.
TEST(KilledWalk, AnUndoRightAfterTheKillPutsTheLeftoverBackFirst) {
  for (const std::string shim : {"", "renameat2-einval", "renameat2-einval,no-links"}) {
    for (int n = 1; n <= 3; ++n) {
      std::string what = "shim '" + shim + "', take " + std::to_string(n);
      Fixture f;
      std::vector<std::string> built = snapshot(f.top, true);
      std::vector<std::string> env = hostile_system(shim);
      env.push_back("MODPREP_SHIM_AT=taken:" + std::to_string(n) + ":kill -KILL $PPID");
      RunResult killed = f.run(env, "y\nn\n");
      EXPECT_EQ(killed.status, 128 + SIGKILL) << what;
      RunResult undo = f.run(hostile_system(shim), "y\n", {"--undo"});
      EXPECT_EQ(undo.status, 1) << what;
      EXPECT_EQ(undo.err.rfind("modprep: " + kTmp + ": ", 0), 0u) << what << undo.err;
      EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << what << undo.err;
      EXPECT_EQ(undo_failures(f, hostile_system(shim), f.dir, what), "");
      EXPECT_EQ(snapshot(f.top, true), built) << what;
    }
  }
}

// A walk stopped (SIGSTOP) with an entry under the temporary name: a second
// walk leaves that entry alone, and the first, continued, ends as ever.
TEST(KilledWalk, ALeftoverOfAWalkAtWorkIsLeftAlone) {
  Fixture f;
  std::vector<std::string> env = hostile_system("");
  env.push_back("MODPREP_SHIM_AT=taken:1:kill -STOP $PPID");
  RunResult second, undo;
  std::vector<std::string> in_tmp;
  RunResult first = f.run(env, "y\nn\n", {}, {}, [&](pid_t pid) {
    // Until the first walk has stopped itself.
    for (int i = 0; i < 10000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      std::size_t end = all.rfind(')');
      if (end != std::string::npos && all.compare(end + 2, 1, "T") == 0) break;
      usleep(1000);
    }
    in_tmp = snapshot(f.dir, true);
    second = f.run({}, "y\nn\n");
    // An undo waits for the walk at work, saying so, and Ctrl-C ends it.
    undo = f.run({}, "y\n", {"--undo"}, {}, [](pid_t waiting) {
      until_in_flock(waiting);
      kill(waiting, SIGINT);
    });
    kill(pid, SIGCONT);
  });
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 1);
  // The warning names the directory of the walk at work; the entry under
  // the temporary name is the one of the working directory gone from it.
  std::string moved;
  for (const std::string name : {"Data", "README.TXT", "baldur.ini", "maps"}) {
    bool there = false;
    for (const std::string& line : in_tmp) there = there || line.rfind("/" + name + " ", 0) == 0;
    if (!there) moved = name;
  }
  EXPECT_NE(moved, "");
  const std::string at_work = "another modprep is at work in " + f.dir;
  const std::string next = "; run modprep again once it has ended";
  // The loop of Game ends at the first entry of its listing that needs the
  // temporary name: the entry under it, or one that the listing gives
  // before it.
  std::set<std::string> warnings = {"modprep: " + at_work + ", so nothing was renamed" + next +
                                    "\n"};
  for (const std::string name : {"Data", "README.TXT", "baldur.ini", "maps"})
    if (name != moved)
      warnings.insert("modprep: " + name + ": not renamed: " + at_work + next +
                      "; the other names in this directory were left as they are\n");
  EXPECT_EQ(warnings.count(second.err), 1u) << second.err;
  // Nor is any walk undone while the newest is at work.
  EXPECT_EQ(undo.out, "");
  EXPECT_EQ(undo.status, 128 + SIGINT);
  EXPECT_EQ(undo.err, "modprep: another modprep is at work in " + f.dir +
                          "; waiting for it to end (Ctrl-C to give up)\n");
  EXPECT_EQ(
      list_tree(f.dir),
      (std::vector<std::string>{"baldur.ini", "data/", "data/a.dat", "data/b.dat", "data/empty/",
                                "data/save.dat", "data/sub/", "data/sub/deep.dat", "data/zero.dat",
                                "maps/", "maps/w.map", "readme.txt"}));
}

// A walked directory whose only journal records the move of A.DAT, and
// A.DAT's file back under the temporary name, as another run at work holds
// it there: the journal is the walk's own, ended, or cut before its end as a
// killed walk leaves it. The directory holds no baldur.ini, so that each
// later walk's loop of it ends at the temporary name whatever the listing's
// order; the first walk, which has names to change there, is asked again.
struct TakenName {
  ScratchDir scratch;
  std::string dir = scratch.at("Game");
  std::string state = scratch.at("state");
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
  explicit TakenName(bool ended) {
    make_dirs(dir);
    make_dirs(state);
    write_file(dir + "/A.DAT", "a");
    write_file(dir + "/B.DAT", "b");
    RunResult walked = walk("y\ny\nn\n");
    EXPECT_EQ(walked.status, 0) << walked.err;
    std::vector<std::string> journals = list_names(state + "/modprep");
    EXPECT_EQ(journals.size(), 1u);
    std::string journal = state + "/modprep/" + journals.at(0);
    std::string text = read_file(journal);
    // The end record is the last line: "end" and the time the walk ended.
    std::size_t end = text.rfind("\nend ") + 1;
    EXPECT_TRUE(end != 0 && text.find('\n', end) == text.size() - 1) << text;
    if (!ended) {
      EXPECT_EQ(truncate(journal.c_str(), static_cast<off_t>(end)), 0);
    }
    EXPECT_EQ(rename((dir + "/a.dat").c_str(), (dir + "/" + kTmp).c_str()), 0);
  }
  RunResult walk(const std::string& answers = "y\nn\n") const {
    return run_modprep({.stdin_bytes = answers, .cwd = dir, .env = env});
  }
};

// A walk at work that keeps no journal (its store read-only, full or
// another one) holds its directory's lock: another run leaves the entry it
// holds under the temporary name, even where an old journal, not ended,
// tells of that entry. The lock is held here by this test, as that walk
// would hold it; once it is given back, the next walk puts the entry back.
TEST(KilledWalk, AWalkAtWorkWithoutAJournalKeepsItsEntry) {
  TakenName t(false);
  int held = open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  RunResult second = t.walk();
  EXPECT_EQ(second.err, "modprep: another modprep is at work in " + t.dir +
                            ", so nothing was renamed; run modprep again once it has ended\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(list_tree(t.dir), (std::vector<std::string>{kTmp, "b.dat"}));
  close(held);
  RunResult third = t.walk();
  const std::string head = "modprep: " + kTmp + ": put back as A.DAT, where the lowercasing of ";
  EXPECT_EQ(third.err.rfind(head, 0), 0u) << third.err;
  EXPECT_EQ(third.err.size(), head.size() + 19 + std::string(" stopped\n").size()) << third.err;
  EXPECT_TRUE(third.err.ends_with(" stopped\n")) << third.err;
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(list_tree(t.dir), (std::vector<std::string>{"a.dat", "b.dat"}));
}

// A journal whose walk ended speaks of no entry between two renames: the
// entry of its record under the temporary name is another run's, or a
// user's, and stays.
TEST(KilledWalk, AnEndedJournalPutsNothingBack) {
  TakenName t(true);
  RunResult second = t.walk();
  EXPECT_EQ(second.err, "modprep: " + kTmp + ": a file is under the temporary name, and stays "
                        "as it is: modprep has no record of it (see LEFTOVERS in modprep(1)); the "
                        "other names in this directory were left as they are\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(list_tree(t.dir), (std::vector<std::string>{kTmp, "b.dat"}));
}

// Another program swaps the entry under the temporary name for another
// between the put-back's check and its move (here at the plain rename of a
// file system without the flag): the entry that took its place is not given
// the old name, and goes back under the temporary name. The first walk, in
// a directory without baldur.ini, is asked again.
TEST(KilledWalk, AnEntrySwappedInWhileItIsPutBackDoesNotTakeTheName) {
  ScratchDir scratch;
  std::string dir = scratch.at("Game"), state = scratch.at("state");
  make_dirs(dir + "/DATA");  // empty: its walk's journal ends in the block of .
  make_dirs(state);
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
  ASSERT_EQ(run_modprep({.stdin_bytes = "y\ny\nn\n", .cwd = dir, .env = env}).status, 0);
  std::vector<std::string> journals = list_names(state + "/modprep");
  ASSERT_EQ(journals.size(), 1u);
  std::string journal = state + "/modprep/" + journals[0];
  ASSERT_EQ(truncate(journal.c_str(), static_cast<off_t>(read_file(journal).size() - 4)), 0);
  ASSERT_EQ(rename((dir + "/data").c_str(), (dir + "/" + kTmp).c_str()), 0);
  struct stat checked;
  ASSERT_EQ(lstat((dir + "/" + kTmp).c_str(), &checked), 0);
  env = hostile_system("renameat2-einval");
  env.push_back("XDG_STATE_HOME=" + state);
  env.push_back("MODPREP_SHIM_AT=look:1:mv '" + dir + "/" + kTmp + "' '" + dir + "/Moved' && mkdir '" +
                dir + "/" + kTmp + "'");
  RunResult second = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env});
  const std::string first_line = "modprep: " + kTmp +
                                 ": not put back as DATA: another program put something else in "
                                 "its place during the move; that is back under the temporary "
                                 "name\n";
  EXPECT_EQ(second.err.substr(0, first_line.size()), first_line) << second.err;
  EXPECT_EQ(second.status, 1);
  std::vector<std::string> tree = list_tree(dir);
  EXPECT_TRUE(std::find(tree.begin(), tree.end(), kTmp + "/") != tree.end()) << second.err;
  EXPECT_TRUE(std::find(tree.begin(), tree.end(), "DATA/") == tree.end());
  EXPECT_TRUE(std::find(tree.begin(), tree.end(), "data/") == tree.end());
  // The one checked is where the other program put it; the one that took
  // its place is under the temporary name.
  struct stat moved, now;
  EXPECT_TRUE(lstat((dir + "/Moved").c_str(), &moved) == 0 ||
              lstat((dir + "/moved").c_str(), &moved) == 0);
  EXPECT_EQ(moved.st_ino, checked.st_ino);
  ASSERT_EQ(lstat((dir + "/" + kTmp).c_str(), &now), 0);
  EXPECT_NE(now.st_ino, checked.st_ino);
}

}  // namespace
}  // namespace modprep_test
