// Whole-program tests of runs at once in one tree: two modprep runs started
// together, one run placed at the moments another's decisions depend on the
// temporary name, and a run beside a program that takes and frees names.
// Afterwards every entry is in its own directory under its old or its
// lower-case name, or under the temporary name with a warning that names it
// and a report, and each run's messages and status are one of the endings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ntfs_volume.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";

// No two names in one directory differ only in case, so that two runs
// that both go to their end leave the tree wholly lowered.
const char* const kFiles[] = {"Data/FILE_1.DAT",
                              "Data/FILE_2.DAT",
                              "Data/FILE_3.DAT",
                              "Data/Sub/A.TXT",
                              "Data/Sub/B.TXT",
                              "Mods/Castle/Readme.Txt",
                              "Mods/Castle/Maps/LEVEL.MAP",
                              "Top_1.DAT",
                              "Top_2.DAT",
                              "Top_3.DAT",
                              "Top_4.DAT",
                              "already/x.txt"};

void build_tree(const std::string& root) {
  make_dirs(root + "/Empty");
  for (const std::string f : kFiles) {
    make_dirs(root + "/" + f.substr(0, f.rfind('/') + 1));
    write_file(root + "/" + f, f);
  }
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return s;
}

// Every entry below `root` by inode: its path and, for a file, its content.
struct Entry {
  std::string path;
  std::string data;
  nlink_t links;
};
using Inodes = std::map<ino_t, std::vector<Entry>>;

void take_inodes(const std::string& root, const std::string& rel, Inodes& out) {
  for (const std::string& name : list_names(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) throw std::runtime_error("lstat " + r);
    out[st.st_ino].push_back(
        {r, S_ISREG(st.st_mode) ? read_file(root + "/" + r) : "", st.st_nlink});
    if (S_ISDIR(st.st_mode)) take_inodes(root, r, out);
  }
}

Inodes inodes(const std::string& root) {
  Inodes out;
  take_inodes(root, "", out);
  return out;
}

// How one run ended.
struct Ending {
  int status;
  std::string err;
};

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// `before` and `after` the runs: what went wrong, or "".
std::string check(const Inodes& before, const Inodes& after, const std::vector<Ending>& runs) {
  std::string failures, all_err;
  for (const Ending& run : runs) {
    all_err += run.err;
    std::istringstream lines(run.err);
    std::string line, last;
    int warnings = 0;
    while (std::getline(lines, line)) {
      last = line;
      if (starts_with(line, "modprep: "))
        ++warnings;
      else if (!starts_with(line, "Fatal error: exception "))
        failures += "a line of neither kind: " + line + "\n";
    }
    bool reported = starts_with(last, "Fatal error: exception ");
    bool ok = run.status == 0   ? run.err.empty()
              : run.status == 1 ? warnings > 0 && !reported
                                : run.status == 2 && reported;
    if (!ok) failures += "status " + std::to_string(run.status) + " after: " + run.err;
  }
  for (const auto& [ino, was] : before) {
    auto it = after.find(ino);
    if (it == after.end()) {
      failures += "lost: " + was[0].path + "\n";
      continue;
    }
    for (const Entry& now : it->second) {
      if (now.data != was[0].data) failures += "changed: " + was[0].path + "\n";
      if (now.path == kTmp || starts_with(now.path, kTmp + "/")) {
        // Stranded: named by a warning, with a report.
        if (all_err.find(": left in the working directory as " + kTmp) == std::string::npos ||
            all_err.find("Fatal error: exception Unix.Unix_error(") == std::string::npos)
          failures += was[0].path + " lies under " + kTmp + ", unreported\n";
        continue;
      }
      // Each component its own or lower-cased: the same directory, its own
      // name or its lower-case one.
      std::istringstream old_parts(was[0].path), new_parts(now.path);
      std::string o, n;
      bool same = true;
      while (std::getline(old_parts, o, '/'))
        same = same && std::getline(new_parts, n, '/') && (n == o || n == lower_ascii(o));
      if (!same || std::getline(new_parts, n, '/'))
        failures += "moved: " + was[0].path + " -> " + now.path + "\n";
    }
  }
  for (const auto& [ino, now] : after)
    if (!before.count(ino) &&
        !(now[0].path == kTmp &&
          all_err.find(" stays in the working directory as ") != std::string::npos))
      failures += "appeared: " + now[0].path + "\n";
  return failures;
}

// Walks `root` as a user would, from another thread than the caller's.
Ending walk(const std::string& root, const std::vector<std::string>& env = {}) {
  // Leaks are not looked for in runs that other threads' forks share; the
  // preloaded library's own sanitizer options come with it.
  std::vector<std::string> e = env;
  bool has_options = false;
  for (std::string& var : e)
    if (var.rfind("ASAN_OPTIONS=", 0) == 0) {
      var += ":detect_leaks=0";
      has_options = true;
    }
  if (!has_options) e.push_back(asan_options("detect_leaks=0"));
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = root, .env = e});
  return {r.status, r.err};
}

// `pairs` times, two runs started together on a fresh tree in `base`, with
// a random delay of up to `jitter_us` before the second. Returns the
// failures, and counts the pairs where both runs went to their end without a
// warning, and those where a run was warned.
std::string pairs_of_runs(const std::string& base, int pairs, int jitter_us, int& clean,
                          int& warned, const std::vector<std::string>& env = {}) {
  std::mt19937 random(20261224);
  std::string failures;
  for (int i = 0; i < pairs && failures.empty(); ++i) {
    std::string root = base + "/pair" + std::to_string(i);
    build_tree(root);
    Inodes before = inodes(root);
    Ending first{}, second{};
    int delay = std::uniform_int_distribution<int>(0, jitter_us)(random);
    std::thread other([&] { first = walk(root, env); });
    usleep(static_cast<useconds_t>(delay));
    second = walk(root, env);
    other.join();
    std::string f = check(before, inodes(root), {first, second});
    if (!f.empty()) failures += "pair " + std::to_string(i) + ":\n" + f;
    if (first.err.empty() && second.err.empty()) ++clean;
    if (!first.err.empty() || !second.err.empty()) ++warned;
  }
  return failures;
}

// A second run placed wholly at the `n`th `event` of the first (through
// the preloaded library), for every n the first run reaches.
std::string interleavings(const std::string& base, const std::string& event,
                          const std::string& shim, int& placed) {
  std::string failures;
  for (int n = 1; n <= 40 && failures.empty(); ++n) {
    std::string root = base + "/" + event + std::to_string(n);
    build_tree(root);
    Inodes before = inodes(root);
    std::string out = root + ".second";
    std::vector<std::string> env = hostile_system(shim);
    std::string command = "cd '" + root + "' && printf 'y\\nn\\n' | '" + modprep_path() +
                          "' >/dev/null 2>'" + out + ".err'; echo $? >'" + out + ".status'";
    env.push_back(event == "first-end"
                      ? "MODPREP_SHIM_AT_FIRST_END=" + command
                      : "MODPREP_SHIM_AT=" + event + ":" + std::to_string(n) + ":" + command);
    Ending first = walk(root, env);
    std::vector<Ending> runs = {first};
    if (access((out + ".status").c_str(), F_OK) == 0) {
      ++placed;
      runs.push_back({std::stoi(read_file(out + ".status")), read_file(out + ".err")});
    } else if (event == "first-end" || n == 1) {
      failures += event + " " + std::to_string(n) + ": the second run never started\n";
    }
    std::string f = check(before, inodes(root), runs);
    if (!f.empty()) failures += event + " " + std::to_string(n) + ":\n" + f;
    if (event == "first-end" || runs.size() == 1) break;
  }
  return failures;
}

// A run beside a program that keeps taking and freeing the temporary name
// and some lower-case names with files of its own. The program removes each
// file only while it is still the one it made; a file that the walk had
// moved away at that moment is removed afterwards, wherever it is then, so
// that what is left is only what the run did.
std::string beside_a_racer(const std::string& base, int runs) {
  std::string failures;
  for (int i = 0; i < runs && failures.empty(); ++i) {
    std::string root = base + "/racer" + std::to_string(i);
    build_tree(root);
    Inodes before = inodes(root);
    std::atomic<bool> stop{false};
    std::set<ino_t> moved_away;  // the program's files it could not remove
    std::string unknown;
    std::thread racer([&] {
      const std::string names[] = {kTmp, "top_2.dat", "data", "mods/castle/readme.txt"};
      for (unsigned k = 0; !stop; ++k) {
        std::string path = root + "/" + names[k % 4];
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) continue;
        struct stat made, now;
        bool known = fstat(fd, &made) == 0;
        close(fd);
        if (!known) {
          unknown = path;  // a file it cannot tell again: the trial fails
          break;
        }
        usleep(50);
        // Only its own: nothing but this file can take its name while the
        // file lies under the temporary name, since no run replaces an entry.
        if (lstat(path.c_str(), &now) == 0 && now.st_ino == made.st_ino &&
            unlink(path.c_str()) == 0)
          continue;
        moved_away.insert(made.st_ino);
      }
    });
    Ending run = walk(root);
    stop = true;
    racer.join();
    if (!unknown.empty()) failures += "the racer cannot query its " + unknown + "\n";
    for (const auto& [ino, entries] : inodes(root))
      if (moved_away.count(ino) && unlink((root + "/" + entries[0].path).c_str()) != 0)
        failures += "cannot remove the racer's " + entries[0].path + "\n";
    std::string f = check(before, inodes(root), {run});
    if (!f.empty()) failures += "racer " + std::to_string(i) + ":\n" + f;
  }
  return failures;
}

// All of the above in `base`, on the file system there; `pairs` pairs. The
// moves without the flag are placed too: there, or where the preloaded
// library refuses the flag (`refuse_flag`).
std::string runs_at_once(const std::string& base, int pairs, bool refuse_flag) {
  int clean = 0, warned = 0, placed = 0;
  std::string failures = pairs_of_runs(base, pairs, 3000, clean, warned);
  // With the read-ahead reading beside both walks: the preloaded library
  // makes its probe find the tree cold.
  failures += pairs_of_runs(base + "/ra", pairs / 5, 3000, clean, warned,
                            hostile_system("readahead-slow,walk-slow"));
  for (const char* event : {"first-end", "taken"})
    failures += interleavings(base, event, "", placed);
  const std::string without_flag = refuse_flag ? "renameat2-einval" : "";
  failures += interleavings(base + "/nf", "taken", without_flag, placed);
  failures += interleavings(base + "/nf", "look", without_flag, placed);
  failures += beside_a_racer(base, pairs / 10);
  return failures + "\n" + std::to_string(pairs + pairs / 5) + " pairs (" +
         std::to_string(pairs / 5) + " with the read-ahead): " + std::to_string(clean) +
         " without a warning, " + std::to_string(warned) + " with; " + std::to_string(placed) +
         " runs placed at another's moments\n";
}

TEST(RunsAtOnce, OnTheLocalFileSystem) {
  ScratchDir dir;
  std::string got = runs_at_once(dir.path(), 200, true);
  std::size_t at = got.rfind("\n", got.size() - 2);
  EXPECT_EQ(got.substr(0, at + 1), "\n");
  std::cout << got.substr(at + 1);
}

TEST(RunsAtOnce, OnNtfs) {
  std::string refused;
  std::string got =
      on_ntfs([](const std::string& mnt) { return runs_at_once(mnt, 60, false); }, refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::size_t at = got.rfind("\n", got.size() - 2);
  EXPECT_EQ(got.substr(0, at + 1), "\n");
  std::cout << got.substr(at + 1);
}

}  // namespace
}  // namespace modprep_test
