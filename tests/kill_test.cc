// Whole-program test: a walk killed at every call that changes the tree or
// writes its journal (strace's signal=SIGKILL at each index), on each way of
// moving. After each kill a second walk puts right what the first left and
// ends as an unkilled walk does; then modprep --undo, as often as there are
// journals, gives the tree back exactly, inodes and all. A leftover of a
// walk that is still at work (stopped) is left alone.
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
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
const std::string kNothing =
    "modprep: nothing to undo: no journal of a walk of this directory that is not undone yet\n";
const std::vector<std::string> kSwept = {"renameat2", "renameat", "linkat", "unlinkat",
                                         "mkdirat",   "openat",   "write"};

std::string find_strace() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/strace";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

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

// A file hard-linked from outside the tree, a file with two names in one
// directory, an empty file, an empty directory, a file two levels down, and
// entries that keep their names, in Top/Game.
struct Fixture {
  ScratchDir scratch;
  std::string top = scratch.at("Top");
  std::string dir = top + "/Game";
  std::string state = scratch.at("state");
  Fixture() {
    make_dirs(dir + "/Data/EMPTY");
    make_dirs(dir + "/Data/Sub");
    write_file(dir + "/Data/Sub/DEEP.DAT", "deep");
    make_dirs(dir + "/maps");
    make_dirs(state);
    write_file(dir + "/Data/SAVE.DAT", "save");
    write_file(dir + "/Data/ZERO.DAT", "");
    write_file(dir + "/README.TXT", "readme");
    write_file(dir + "/maps/w.map", "w");
    write_file(dir + "/Data/A.DAT", "a and b");
    if (link((dir + "/Data/SAVE.DAT").c_str(), scratch.at("backup").c_str()) != 0 ||
        link((dir + "/Data/A.DAT").c_str(), (dir + "/Data/B.DAT").c_str()) != 0)
      throw std::runtime_error("link");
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

// How many calls of each swept kind a walk makes, in all and before its
// first question (the loader's).
struct Counts {
  std::map<std::string, int> all, before_main;
};

// The calls of each swept kind in the trace `trace` of a run, in all and
// before its first question.
Counts counted(const std::string& trace) {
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

// strace's options that trace the swept calls into `trace`.
std::vector<std::string> tracing(const std::string& strace, const std::string& trace) {
  std::string set;
  for (const std::string& c : kSwept) set += (set.empty() ? "" : ",") + c;
  return {strace, "-f", "-o", trace, "-e", "trace=" + set};
}

Counts count_calls(const std::string& strace, const std::vector<std::string>& env) {
  Fixture f;
  std::string trace = f.scratch.at("trace");
  f.run(env, "y\nn\n", {}, tracing(strace, trace));
  return counted(trace);
}

// How many calls of each swept kind an undo of a walk of the fixture makes,
// in all and before its question.
Counts count_undo_calls(const std::string& strace, const std::vector<std::string>& env) {
  Fixture f;
  f.run(env, "y\nn\n");
  std::string trace = f.scratch.at("trace");
  f.run(env, "y\n", {"--undo"}, tracing(strace, trace));
  return counted(trace);
}

// Undoes every walk of `cwd` that `f` keeps a journal of, the newest first;
// each must give every name back without a warning.
void undo_all(Fixture& f, const std::vector<std::string>& env, const std::string& cwd,
              const std::string& what) {
  for (int i = 0; i < 4; ++i) {
    RunResult undo = f.run(env, "y\n", {"--undo"}, {}, nullptr, cwd);
    if (undo.err == kNothing) return;
    EXPECT_EQ(undo.err, "") << what << ", undo " << i << " in " << cwd;
    EXPECT_EQ(undo.status, 0) << what << ", undo " << i << " in " << cwd;
  }
}

// The walk killed in Game; the second walk started in Game itself, or in
// Top, where it meets the leftover in ./game, a directory below it.
TEST(KilledWalk, ASecondWalkPutsRightWhatItLeftAndTheUndosGiveTheTreeBack) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  const struct {
    const char* way;
    std::string shim;
  } ways[] = {
      {"flag", ""}, {"links", "renameat2-einval"}, {"placeholders", "renameat2-einval,no-links"}};
  for (bool from_top : {false, true}) {
    for (const auto& w : ways) {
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
      const std::string head = "modprep: ./" + std::string(from_top ? "game/" : "") + kTmp + ": ";
      for (const std::string& call : kSwept) {
        for (int n = counts.before_main[call] + 1; n <= counts.all[call]; ++n) {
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
          if (from_top) undo_all(f, env, f.top, what);
          undo_all(f, env, f.dir, what);
          EXPECT_EQ(snapshot(f.top, true), built) << what;
          if (::testing::Test::HasFailure()) return;
        }
      }
      std::cout << "killed walks, " << w.way << " way, the next walk "
                << (from_top ? "from the directory above" : "in the same directory") << ": "
                << kills << " kills, " << put_right
                << " leftovers put right, every tree given back\n";
    }
  }
}

// An undo killed at every call that changes the tree or writes the
// journal, on each way of moving; then the next run in that directory, a
// walk or an undo, puts right what the killed undo left (at most one
// warning), and the undos that follow give the tree back exactly.
TEST(KilledUndo, TheNextWalkOrUndoPutsRightWhatItLeftAndTheTreeComesBack) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  const struct {
    const char* way;
    std::string shim;
  } ways[] = {
      {"flag", ""}, {"links", "renameat2-einval"}, {"placeholders", "renameat2-einval,no-links"}};
  const std::string head = "modprep: ./" + kTmp + ": ";
  for (const auto& w : ways) {
    std::vector<std::string> env;
    if (!w.shim.empty()) env = hostile_system(w.shim);
    Counts counts = count_undo_calls(strace, env);
    int kills = 0, put_right = 0;
    for (bool next_is_undo : {false, true}) {
      for (const std::string& call : kSwept) {
        for (int n = counts.before_main[call] + 1; n <= counts.all[call]; ++n) {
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
          undo_all(f, env, f.dir, what);
          EXPECT_EQ(snapshot(f.top, true), built) << what;
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
    std::cout << "killed undos, " << w.way << " way, then a walk and then an undo: " << kills
              << " kills, " << put_right << " leftovers put right, every tree given back\n";
  }
}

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
      EXPECT_EQ(undo.err.rfind("modprep: ./" + kTmp + ": ", 0), 0u) << what << undo.err;
      EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << what << undo.err;
      undo_all(f, hostile_system(shim), f.dir, what);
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
    undo = f.run({}, "y\n", {"--undo"});
    kill(pid, SIGCONT);
  });
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 1);
  // The warning names the entry from the journal: the one of the working
  // directory that is gone from it, and the date of the walk at work.
  std::string moved;
  for (const std::string name : {"Data", "README.TXT", "maps"}) {
    bool there = false;
    for (const std::string& line : in_tmp) there = there || line.rfind("/" + name + " ", 0) == 0;
    if (!there) moved = name;
  }
  std::string lower = moved;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  std::size_t date = second.err.find("the walk of ");
  ASSERT_NE(date, std::string::npos) << second.err;
  EXPECT_EQ(second.err, "modprep: ./" + kTmp + ": ./" + moved + " (on its way to ./" + lower +
                            ") is under the temporary name, and stays as it is: the walk of " +
                            second.err.substr(date + 12, 19) +
                            ", which left it there, or another walk or undo in " + f.dir +
                            " is at work (that directory is locked); once none is, the next walk "
                            "or modprep --undo in " +
                            f.dir + " puts it right; the rest of . keeps its names\n");
  // Nor is any walk undone while the newest is at work.
  EXPECT_EQ(undo.out, "");
  EXPECT_EQ(undo.status, 1);
  const std::string at_work = ".journal: its walk is still at work; nothing renamed\n";
  EXPECT_EQ(undo.err.rfind("modprep: " + f.state + "/modprep/", 0), 0u) << undo.err;
  EXPECT_TRUE(undo.err.size() > at_work.size() &&
              undo.err.compare(undo.err.size() - at_work.size(), at_work.size(), at_work) == 0)
      << undo.err;
  EXPECT_EQ(std::count(undo.err.begin(), undo.err.end(), '\n'), 1) << undo.err;
  EXPECT_EQ(
      list_tree(f.dir),
      (std::vector<std::string>{"data/", "data/a.dat", "data/b.dat", "data/empty/", "data/save.dat",
                                "data/sub/", "data/sub/deep.dat", "data/zero.dat", "maps/",
                                "maps/w.map", "readme.txt"}));
}

// A walked directory whose only journal records the move of A.DAT, and
// A.DAT's file back under the temporary name, as another run at work holds
// it there: the journal is the walk's own, ended, or cut before its end as a
// killed walk leaves it.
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
    RunResult walked = walk();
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
  RunResult walk() const { return run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env}); }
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
  std::size_t date = second.err.find("the walk of ");
  ASSERT_NE(date, std::string::npos) << second.err;
  EXPECT_EQ(second.err, "modprep: ./" + kTmp + ": ./A.DAT (on its way to ./a.dat) is under the "
                        "temporary name, and stays as it is: the walk of " +
                            second.err.substr(date + 12, 19) +
                            ", which left it there, or another walk or undo in " + t.dir +
                            " is at work (that directory is locked); once none is, the next walk "
                            "or modprep --undo in " +
                            t.dir + " puts it right; the rest of . keeps its names\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(list_tree(t.dir), (std::vector<std::string>{kTmp, "b.dat"}));
  close(held);
  RunResult third = t.walk();
  EXPECT_EQ(third.err, "modprep: ./" + kTmp + ": put back as ./A.DAT, where the walk of " +
                           second.err.substr(date + 12, 19) + " stopped\n");
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(list_tree(t.dir), (std::vector<std::string>{"a.dat", "b.dat"}));
}

// A journal whose walk ended speaks of no entry between two renames: the
// entry of its record under the temporary name is another run's, or a
// user's, and stays.
TEST(KilledWalk, AnEndedJournalPutsNothingBack) {
  TakenName t(true);
  RunResult second = t.walk();
  EXPECT_EQ(second.err, "modprep: ./" + kTmp + ": a file is under the temporary name, and stays "
                        "as it is: no journal knows it (see LEFTOVERS in modprep(1)); the rest "
                        "of . keeps its names\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(list_tree(t.dir), (std::vector<std::string>{kTmp, "b.dat"}));
}

// Another program swaps the entry under the temporary name for another
// between the put-back's check and its move (here at the plain rename of a
// file system without the flag): the entry that took its place is not given
// the old name, and goes back under the temporary name.
TEST(KilledWalk, AnEntrySwappedInWhileItIsPutBackDoesNotTakeTheName) {
  ScratchDir scratch;
  std::string dir = scratch.at("Game"), state = scratch.at("state");
  make_dirs(dir + "/DATA");  // empty: its walk's journal ends in the block of .
  make_dirs(state);
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
  ASSERT_EQ(run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env}).status, 0);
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
  const std::string first_line = "modprep: ./" + kTmp +
                                 ": not put back as ./DATA: another entry took the temporary name "
                                 "while it was being moved; that entry is under the temporary "
                                 "name again\n";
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
