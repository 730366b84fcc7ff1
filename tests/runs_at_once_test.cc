// Whole-program tests of runs at once in one tree: two or three modprep runs
// started together in one directory, or in a directory and one below it;
// runs placed at the moments another's decisions depend on the temporary
// name; and a run beside a program that takes and frees names. Afterwards
// every entry is in its own directory under its old or its lower-case name,
// or under a run's temporary name with a warning of that run that names
// the entry and a report, and each run's messages and status are one of
// the endings. With MODPREP_SWEEP=whole every trial and every moment is run,
// else a sample of each kind (sweep.h).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mount_namespace.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "sweep.h"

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

// The top and Data, where runs start, each hold a baldur.ini. Data's is a
// link, which no walk moves: a run started there while a run of the top
// has Data's entries on their way through its temporary name still finds
// it, and asks nothing more.
void build_tree(const std::string& root) {
  make_dirs(root + "/Empty");
  for (const std::string f : kFiles) {
    make_dirs(root + "/" + f.substr(0, f.rfind('/') + 1));
    write_file(root + "/" + f, f);
  }
  write_file(root + "/baldur.ini", "");
  if (symlink("../baldur.ini", (root + "/Data/baldur.ini").c_str()) != 0)
    throw std::runtime_error("cannot link " + root + "/Data/baldur.ini");
}

// Makes each file of `files` below `root`, holding its own path.
void make_files(const std::string& root, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    make_dirs(root + "/" + f.substr(0, f.rfind('/') + 1));
    write_file(root + "/" + f, f);
  }
}

// The tree of build_tree() with mods' updates unpacked into it: pairs of
// directories of one lower-case name to merge in the top, one holding a
// pair of its own, one of two names neither in lower case, hidden entries
// and a link inside. No two files of one lower-case name meet, so that runs
// that go to their end leave one tree.
void build_merge_tree(const std::string& root) {
  build_tree(root);
  make_files(root, {"override/spell.spl", "Override/NEW.ITM", "Override/.Hidden/F",
                    "override/sub/old.dat", "Override/Sub/NEW.DAT", "Override/Sub/MORE.DAT",
                    "mymod/tra/setup.tra", "MyMod/Tra/EXTRA.TRA", "MyMod/README.TXT",
                    "Movies/A.MVE", "MOVIES/B.MVE"});
  if (symlink("NEW.ITM", (root + "/Override/Link").c_str()) != 0)
    throw std::runtime_error("cannot link " + root + "/Override/Link");
}

// build_merge_tree() with a pair to merge in Data too, where the nested
// runs start: the walk of the top and the walk of Data both meet it.
void build_merge_tree_in_data(const std::string& root) {
  build_merge_tree(root);
  make_files(root, {"Data/sounds/x.wav", "Data/Sounds/Y.WAV", "Data/Sounds/Z.WAV"});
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
  bool is_dir;
};
using Inodes = std::map<ino_t, std::vector<Entry>>;

void take_inodes(const std::string& root, const std::string& rel, Inodes& out) {
  for (const std::string& name : list_names(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) throw std::runtime_error("lstat " + r);
    out[st.st_ino].push_back(
        {r, S_ISREG(st.st_mode) ? read_file(root + "/" + r) : "", st.st_nlink, S_ISDIR(st.st_mode)});
    if (S_ISDIR(st.st_mode)) take_inodes(root, r, out);
  }
}

Inodes inodes(const std::string& root) {
  Inodes out;
  take_inodes(root, "", out);
  return out;
}

// How one run ended, and where it ran.
struct Ending {
  int status;
  std::string err;
  std::string dir = "";  // its working directory below the tree as built; "" for the top
  ino_t cwd = 0;         // that directory, when not the top
};

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Whether a line of `run`'s standard error begins with a warning about the
// entry at `path` (below the tree as built) and holds `what`: the run names
// the entry by its path from its working directory, each directory on the
// way lowered, and the entry's own name or its lower-case one.
bool warned_of(const Ending& run, const std::string& path, const std::string& what) {
  std::string rel = path;
  if (!run.dir.empty()) {
    if (!starts_with(path, run.dir + "/")) return false;
    rel = path.substr(run.dir.size() + 1);
  }
  std::size_t slash = rel.rfind('/');
  std::string dirs = slash == std::string::npos ? "" : lower_ascii(rel.substr(0, slash)) + "/";
  std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  std::istringstream lines(run.err);
  std::string line;
  while (std::getline(lines, line))
    for (const std::string& n : {name, lower_ascii(name)})
      if (starts_with(line, "modprep: " + dirs + n + ": ") &&
          line.find(what) != std::string::npos)
        return true;
  return false;
}

// Where a set-aside directory's name begins in `path`, or npos.
std::size_t set_aside_at(const std::string& path) {
  const std::string name = ".modprep-set-aside-";
  if (starts_with(path, name)) return 0;
  std::size_t at = path.find("/" + name);
  return at == std::string::npos ? at : at + 1;
}

// `path` without the set-aside directory's name in it: the path it was set
// aside from, as it was then.
std::string set_aside_from(const std::string& path) {
  std::size_t at = set_aside_at(path), end = path.find('/', at);
  return end == std::string::npos ? path : path.substr(0, at) + path.substr(end + 1);
}

// Whether `now` is the path `was` with each component its own or lowered:
// the same directory, its own name or its lower-case one, or the directory
// of that lower-case name that a merge moved it into. With `any_case`, a
// component may be any name of its lower-case name: a directory merged into
// by a walk that kept no journal, then given its own name back by an undo.
bool same_place(const std::string& was, const std::string& now, bool any_case = false) {
  std::istringstream old_parts(was), new_parts(now);
  std::string o, n;
  bool same = true;
  while (std::getline(old_parts, o, '/'))
    same = same && std::getline(new_parts, n, '/') &&
           (n == o || n == lower_ascii(o) || (any_case && lower_ascii(n) == lower_ascii(o)));
  return same && !std::getline(new_parts, n, '/');
}

// Whether the directory at `was` can have been merged away: a directory of
// its lower-case name is there, as a merge leaves it once emptied.
bool merged_away(const Entry& was, const Inodes& after) {
  if (!was.is_dir || was.path == lower_ascii(was.path)) return false;
  for (const auto& [ino, now] : after)
    for (const Entry& e : now)
      if (e.is_dir && e.path != was.path && same_place(was.path, e.path)) return true;
  return false;
}

// `before` and `after` the runs: what went wrong, or "". With `any_case`,
// as same_place() takes it.
std::string check(const Inodes& before, const Inodes& after, const std::vector<Ending>& runs,
                  bool any_case = false) {
  std::string failures;
  // Where each run's temporary name lies now: in its working directory,
  // which another run may have renamed.
  std::vector<std::string> locks;
  for (const Ending& run : runs) {
    std::istringstream lines(run.err);
    std::string line, last;
    int warnings = 0;
    while (std::getline(lines, line)) {
      last = line;
      // A walk that waits for another run says so, and that is no warning.
      if (starts_with(line, "modprep: another modprep is at work in ") &&
          line.ends_with("; waiting for it to end (Ctrl-C to give up)"))
        continue;
      // What was set aside is told, as no warning.
      if (starts_with(line, "modprep: ") && line.find(" set aside in .modprep") != std::string::npos)
        continue;
      if (starts_with(line, "modprep: "))
        ++warnings;
      else if (!starts_with(line, "Fatal error: exception "))
        failures += "a line of neither kind: " + line + "\n";
    }
    bool reported = starts_with(last, "Fatal error: exception ");
    bool ok = run.status == 0   ? warnings == 0 && !reported
              : run.status == 1 ? warnings > 0 && !reported
                                : run.status == 2 && reported;
    if (!ok) failures += "status " + std::to_string(run.status) + " after: " + run.err;
    auto cwd = after.find(run.cwd);
    if (!run.dir.empty() && cwd == after.end()) failures += "lost: " + run.dir + "\n";
    locks.push_back(run.dir.empty() || cwd == after.end() ? kTmp
                                                          : cwd->second[0].path + "/" + kTmp);
  }
  // The entries under a run's temporary name, each with a warning of that
  // run that names it and its report.
  std::set<std::string> stranded;
  for (const auto& [ino, was] : before) {
    auto it = after.find(ino);
    if (it == after.end()) continue;
    for (const Entry& now : it->second)
      for (std::size_t r = 0; r < runs.size(); ++r)
        if (now.path == locks[r] &&
            ((warned_of(runs[r], was[0].path, ": left in this directory as " + kTmp) &&
              runs[r].err.find("Fatal error: exception Unix.Unix_error(") != std::string::npos) ||
             (now.links > 1 &&
              warned_of(runs[r], was[0].path, " stays in this directory as a spare name"))))
          stranded.insert(now.path);
  }
  for (const auto& [ino, was] : before) {
    auto it = after.find(ino);
    if (it == after.end()) {
      if (!merged_away(was[0], after)) failures += "lost: " + was[0].path + "\n";
      continue;
    }
    for (const Entry& now : it->second) {
      if (now.data != was[0].data) failures += "changed: " + was[0].path + "\n";
      bool under_a_lock = false;
      for (const std::string& lock : locks)
        if (now.path == lock || starts_with(now.path, lock + "/")) {
          under_a_lock = true;
          if (!stranded.count(lock))
            failures += was[0].path + " lies under " + lock + ", unreported\n";
        }
      if (under_a_lock) continue;
      if (!same_place(was[0].path, set_aside_from(now.path), any_case))
        failures += "moved: " + was[0].path + " -> " + now.path + "\n";
    }
  }
  // A placeholder under a run's temporary name, warned about by that run.
  for (const auto& [ino, now] : after) {
    if (before.count(ino)) continue;
    bool warned = false;
    for (std::size_t r = 0; r < runs.size(); ++r)
      warned =
          warned || (now[0].path == locks[r] &&
                     runs[r].err.find(" stays in this directory as ") != std::string::npos);
    if (!warned && set_aside_at(now[0].path) == std::string::npos)
      failures += "appeared: " + now[0].path + "\n";
  }
  return failures;
}

// Walks `cwd` as a user would, or with `undo` undoes its newest walk, from
// another thread than the caller's.
Ending walk(const std::string& cwd, const std::vector<std::string>& env = {}, bool undo = false) {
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
  RunResult r = run_modprep({.stdin_bytes = undo ? "y\n" : "y\nn\n",
                             .cwd = cwd,
                             .args = undo ? std::vector<std::string>{"--undo"}
                                          : std::vector<std::string>{},
                             .env = e});
  return {r.status, r.err};
}

// The working directories of runs in one tree: each one's directory below
// the tree as built ("" for the top), held open so that a run can start
// there whatever another run has renamed it to, through /proc.
class RunDirs {
 public:
  RunDirs(const std::string& root, const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
      Ending e{0, "", d};
      std::string path = root;
      if (!d.empty()) {
        int fd = open((root + "/" + d).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + d);
        fds_.push_back(fd);
        e.cwd = st.st_ino;
        path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
      }
      where_.push_back(e);
      paths_.push_back(path);
    }
  }
  ~RunDirs() {
    for (int fd : fds_) close(fd);
  }
  RunDirs(const RunDirs&) = delete;
  RunDirs& operator=(const RunDirs&) = delete;

  std::size_t size() const { return paths_.size(); }
  /// A path to run `i`'s working directory, valid while this lives.
  const std::string& path(std::size_t i) const { return paths_[i]; }
  /// Run `i`'s ending, with `status` and `err`, and where it ran.
  Ending ending(std::size_t i, int status, const std::string& err) const {
    Ending e = where_[i];
    e.status = status;
    e.err = err;
    return e;
  }

 private:
  std::vector<int> fds_;
  std::vector<Ending> where_;
  std::vector<std::string> paths_;
};

// What the runs of one kind came to.
struct Tally {
  int trials = 0, runs = 0, clean = 0, warned = 0, reported = 0;

  void count(const std::vector<Ending>& runs_of_a_trial) {
    ++trials;
    bool any_warned = false, all_clean = true;
    for (const Ending& e : runs_of_a_trial) {
      ++runs;
      reported += e.status == 2;
      any_warned = any_warned || !e.err.empty();
      all_clean = all_clean && e.err.empty();
    }
    clean += all_clean;
    warned += any_warned;
  }
  std::string text(const std::string& what) const {
    return std::to_string(trials) + " " + what + ": " + std::to_string(clean) +
           " without a warning, " + std::to_string(warned) + " with; " + std::to_string(runs) +
           " runs, " + std::to_string(reported) + " ended with status 2\n";
  }
};

// Deletes the tree `root` of a trial that went well, as a user deletes a
// game to unpack it again: the next trial's tree may get its numbers back,
// which the journals of the store kept across the trials still name.
void forget_tree(const std::string& root) { std::filesystem::remove_all(root); }

// The journal stores of the runs of one test: run i of a trial keeps its
// journals in stores[i % size()], each kept across all the test's trials.
using Stores = std::vector<std::string>;

// `env` with the store of run `i`.
std::vector<std::string> with_store(std::vector<std::string> env, const Stores& stores,
                                    std::size_t i) {
  env.push_back("XDG_STATE_HOME=" + stores[i % stores.size()]);
  return env;
}

// Which runs of a trial undo, and which directories are walked before the
// runs start, one after the other, so that each undo has a walk to undo.
struct Undos {
  std::vector<bool> runs;                 // by run; none: every run walks
  std::vector<std::size_t> walked_first;  // runs whose directories are walked first
  bool is(std::size_t run) const { return run < runs.size() && runs[run]; }
};

// Walks the directories of `undos.walked_first` of `where`, each with its
// run's store. Returns what went wrong, or "".
std::string walk_first(const RunDirs& where, const Undos& undos, const Stores& stores) {
  std::string failures;
  for (std::size_t r : undos.walked_first) {
    Ending e = walk(where.path(r), with_store({}, stores, r));
    if (e.status != 0) failures += "the walk before the runs: " + e.err;
  }
  return failures;
}

// The last part of `path`: what names a kind of trial in the sample's draw.
std::string kind_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The tree a kind of trial builds, and whether the undos follow its runs.
// After them every entry is in its place (check()), any name of its
// directory's lower-case name taken for it: what a run without a store did
// stays, and where runs merged into one another's work, an undo cannot
// give back what another walk moved after its own. With `exactly`, every
// run with a store, the trees given back exactly are counted.
// The undos after the runs, counted: an undo may warn of an entry that its
// walk recorded and another run moved first, but never ends with a report;
// and the trials whose tree they gave back exactly.
struct UndoTally {
  int undos = 0, warned = 0, trees = 0, exact = 0;
};
struct TreeKind {
  void (*build)(const std::string&);
  bool undone_after;
  bool exactly;
  UndoTally* undos;
};
const TreeKind kPlainTree = {
    .build = build_tree, .undone_after = false, .exactly = false, .undos = nullptr};

// Every entry of `tree` but the directories' numbers, which a merge's undo
// makes again: path, kind, and a file's inode and content. Sorted.
std::vector<std::string> entries_of(const Inodes& tree) {
  std::vector<std::string> lines;
  for (const auto& [ino, entries] : tree)
    for (const Entry& e : entries)
      lines.push_back(e.path + (e.is_dir ? " dir" : " " + std::to_string(ino) + " " + e.data));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The entries of `tree` but its directories.
Inodes files_of(const Inodes& tree) {
  Inodes files;
  for (const auto& [ino, entries] : tree)
    if (!entries[0].is_dir) files[ino] = entries;
  return files;
}

// What is wrong with the undo `e` in `dir`, counted in `tally`: "" for an
// undo that ended well or with warnings alone.
std::string undo_failure(const Ending& e, const std::string& dir, UndoTally& tally) {
  ++tally.undos;
  tally.warned += e.status == 1;
  bool warnings_only = e.status == 1 && starts_with(e.err, "modprep: ") &&
                       e.err.find("\nFatal error: ") == std::string::npos;
  if ((e.status == 0 && e.err.empty()) || warnings_only) return "";
  return "the undo in ./" + dir + ": status " + std::to_string(e.status) + ", " + e.err;
}

// The journals of `stores`, the newest first, each with the inode of its
// walk's working directory, as their names tell them
// (DEV-INO-SECONDS.NANOSECONDS-PID.journal).
std::vector<std::pair<std::string, ino_t>> journals_newest_first(const Stores& stores) {
  std::vector<std::pair<std::string, std::pair<std::string, ino_t>>> found;
  for (const std::string& store : stores) {
    if (access((store + "/modprep").c_str(), F_OK) != 0) continue;  // no store
    for (const std::string& name : list_names(store + "/modprep")) {
      std::size_t ino = name.find('-') + 1, time = name.find('-', ino) + 1;
      std::string when = name.substr(time, name.find('-', time) - time);
      std::size_t dot = when.find('.');
      std::string key = std::string(20 - dot, '0') + when;  // seconds of one width
      found.push_back({key, {store, std::stoul(name.substr(ino, time - 1 - ino))}});
    }
  }
  std::sort(found.rbegin(), found.rend());
  std::vector<std::pair<std::string, ino_t>> journals;
  for (const auto& [key, journal] : found) journals.push_back(journal);
  return journals;
}

// Undoes every walk of the directories `dirs` of `where` (the top `root`
// and those below) that a store of `stores` keeps, the newest first of
// all, counting them in `tally`. Returns what went wrong: an undo that
// ended with a report, or a line of neither kind.
std::string undo_every_walk(const std::string& root, const RunDirs& where,
                            const std::vector<std::string>& dirs, const Stores& stores,
                            UndoTally& tally) {
  // No journal left to undo, or one left whose entries another run moved
  // first: either way nothing to give back.
  const std::string nothing =
      "modprep: nothing to undo: modprep changed no name in this directory that is not given back "
      "yet\n";
  const std::string nothing_left =
      "modprep: nothing to undo: what modprep renamed in this directory has its old names again, "
      "or was renamed, replaced, moved or deleted since\n";
  struct stat top;
  if (stat(root.c_str(), &top) != 0) return "cannot query " + root + "\n";
  std::string failures;
  // An undo that could not give every name back leaves its journal for the
  // next: as many rounds as it takes, a few at most.
  std::string last;  // what the last undo said
  for (int round = 0, undone = 1; undone > 0; ++round) {
    if (round == 4) return failures + "walks left to undo after four rounds, the last saying: " + last;
    undone = 0;
    for (const auto& [store, cwd] : journals_newest_first(stores)) {
      std::size_t r = 0;
      while (r < dirs.size() && (dirs[r].empty() ? top.st_ino : where.ending(r, 0, "").cwd) != cwd)
        ++r;
      if (r == dirs.size()) continue;  // a tree of another trial
      Ending e = walk(where.path(r), {"XDG_STATE_HOME=" + store}, true);
      if (e.err == nothing || e.err == nothing_left) continue;
      ++undone;
      last = e.err;
      failures += undo_failure(e, dirs[r], tally);
    }
  }
  return failures;
}


// After runs that `check` found well in the tree `root` built as `before`,
// the undos of `tree`, if it has them: what went wrong, or "".
std::string undone_failures(const TreeKind& tree, const std::string& root, const Inodes& before,
                            const RunDirs& where, const std::vector<std::string>& dirs,
                            const Stores& stores) {
  if (!tree.undone_after) return "";
  std::string failures = undo_every_walk(root, where, dirs, stores, *tree.undos);
  Inodes now = inodes(root);
  if (tree.exactly) {
    ++tree.undos->trees;
    tree.undos->exact += entries_of(now) == entries_of(before);
  }
  // Directories merged away and made again may have each other's numbers.
  return failures + check(files_of(before), files_of(now), {}, true);
}

// `trials` times, a run in each of `dirs` of a fresh tree in `base`, started
// one after the other in a random order with a random delay of up to
// `jitter_us` between two starts, drawn from the sweep's seed. Returns the
// failures.
std::string runs_together(const std::string& base, const std::vector<std::string>& dirs, int trials,
                          int jitter_us, Tally& tally, const Stores& stores,
                          const std::vector<std::string>& env = {}, const Undos& undos = {},
                          const TreeKind& tree = kPlainTree) {
  std::mt19937 random(static_cast<std::uint32_t>(SweepRandom(kind_of(base)).next()));
  std::string failures;
  for (int i = 0; i < trials && failures.empty(); ++i) {
    std::string root = base + "/" + std::to_string(i);
    tree.build(root);
    Inodes before = inodes(root);
    RunDirs where(root, dirs);
    failures += walk_first(where, undos, stores);
    std::vector<std::size_t> order(dirs.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), random);
    std::vector<int> delays;
    for (std::size_t k = 0; k < order.size(); ++k)
      delays.push_back(std::uniform_int_distribution<int>(0, jitter_us)(random));
    std::vector<Ending> runs(dirs.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (k > 0) usleep(static_cast<useconds_t>(delays[k]));
      std::size_t r = order[k];
      threads.emplace_back([&, r] {
        Ending e = walk(where.path(r), with_store(env, stores, r), undos.is(r));
        runs[r] = where.ending(r, e.status, e.err);
      });
    }
    for (std::thread& t : threads) t.join();
    std::string f = check(before, inodes(root), runs);
    if (f.empty()) f = undone_failures(tree, root, before, where, dirs, stores);
    if (!f.empty()) failures += base + " " + std::to_string(i) + ":\n" + f;
    tally.count(runs);
    if (f.empty()) forget_tree(root);
  }
  return failures;
}

// A run in `dirs[0]` with the runs in the rest of `dirs` placed wholly, all
// at once, at the first's `n`th `event` (through the preloaded library), in
// a fresh tree in `base`. Adds what went wrong to `failures`; returns false
// when the first run never reached that moment.
bool placed_at(int n, const std::string& base, const std::string& event, const std::string& shim,
               const std::vector<std::string>& dirs, Tally& tally, const Stores& stores,
               const Undos& undos, const TreeKind& tree, std::string& failures) {
  std::string root = base + "/" + event + std::to_string(n);
  tree.build(root);
  Inodes before = inodes(root);
  RunDirs where(root, dirs);
  failures += walk_first(where, undos, stores);
  std::string command;
  for (std::size_t r = 1; r < dirs.size(); ++r) {
    std::string out = root + ".run" + std::to_string(r);
    command += "(cd '" + where.path(r) + "' && printf '" +
               (undos.is(r) ? "y\\n" : "y\\nn\\n") + "' | XDG_STATE_HOME='" +
               stores[r % stores.size()] + "' '" + modprep_path() + "'" +
               (undos.is(r) ? " --undo" : "") + " >/dev/null 2>'" + out + ".err'; echo $? >'" +
               out + ".status') & ";
  }
  command += "wait";
  std::vector<std::string> env = with_store(hostile_system(shim), stores, 0);
  env.push_back(event == "first-end"
                    ? "MODPREP_SHIM_AT_FIRST_END=" + command
                    : "MODPREP_SHIM_AT=" + event + ":" + std::to_string(n) + ":" + command);
  Ending first = walk(where.path(0), env, undos.is(0));
  std::vector<Ending> runs = {where.ending(0, first.status, first.err)};
  for (std::size_t r = 1; r < dirs.size(); ++r) {
    std::string out = root + ".run" + std::to_string(r);
    if (access((out + ".status").c_str(), F_OK) != 0) break;
    runs.push_back(
        where.ending(r, std::stoi(read_file(out + ".status")), read_file(out + ".err")));
  }
  bool placed = runs.size() == dirs.size();
  if (!placed && (event == "first-end" || n == 1 || runs.size() > 1))
    failures += event + " " + std::to_string(n) + ": the other runs never started\n";
  std::string f = check(before, inodes(root), runs);
  if (f.empty() && placed) f = undone_failures(tree, root, before, where, dirs, stores);
  if (!f.empty()) failures += base + " " + event + " " + std::to_string(n) + ":\n" + f;
  if (f.empty()) forget_tree(root);
  if (placed) tally.count(runs);
  return placed;
}

// The most moments of one kind that the runs are placed at.
constexpr int kMostMoments = 40;

// The runs of placed_at() at every moment of `event` that the first run
// reaches, up to kMostMoments, or at a sample of them (sweep.h) and the last
// it reaches; "first-end" comes once. Returns the failures.
std::string interleavings(const std::string& base, const std::string& event,
                          const std::string& shim, const std::vector<std::string>& dirs,
                          Tally& tally, const Stores& stores, const Undos& undos = {},
                          const TreeKind& tree = kPlainTree) {
  std::string failures;
  int last_placed = 0;
  const int most = event == "first-end" ? 1 : kMostMoments;
  for (int n : sweep_points(1, most, kind_of(base) + " " + event)) {
    if (!failures.empty()) break;
    if (placed_at(n, base, event, shim, dirs, tally, stores, undos, tree, failures)) {
      last_placed = n;
      continue;
    }
    // Past the first run's last such moment: it lies in the sample's gap
    // before this one.
    for (int back = n - 1; back > last_placed && failures.empty(); --back)
      if (placed_at(back, base, event, shim, dirs, tally, stores, undos, tree, failures)) break;
    break;
  }
  return failures;
}

// A run beside a program that keeps taking and freeing the temporary name
// and some lower-case names with files of its own. The program removes each
// file only while it is still the one it made; a file that the walk had
// moved away at that moment is removed afterwards, wherever it is then, so
// that what is left is only what the run did.
std::string beside_a_racer(const std::string& base, int runs, const Stores& stores) {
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
    Ending run = walk(root, with_store({}, stores, 0));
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

// What separates the failures from the tallies.
const std::string kTallies = "-- tallies\n";

// All of the above in `base`, on the file system there: `trials` times each
// kind of random start, fewer of the slow kinds and of the runs beside a
// racer, or a sample of them all (sweep_trials()). The moves without the flag are placed too: there,
// or where the preloaded library refuses the flag (`refuse_flag`). The runs
// keep their journals in `stores`.
std::string runs_at_once(const std::string& base, int trials, bool refuse_flag,
                         const Stores& stores) {
  Tally pairs, nested, triples, placed;
  const std::vector<std::string> pair = {"", ""}, nest = {"", "Data"}, triple = {"", "", ""};
  const int all = sweep_trials(trials), fifth = sweep_trials(trials / 5),
            tenth = sweep_trials(trials / 10);
  std::string failures = runs_together(base + "/pair", pair, all, 3000, pairs, stores);
  // With the read-ahead reading beside both walks: the preloaded library
  // makes its probe find the tree cold.
  failures += runs_together(base + "/ra", pair, fifth, 3000, pairs, stores,
                            hostile_system("readahead-slow,walk-slow"));
  failures += runs_together(base + "/nested", nest, all, 3000, nested, stores);
  failures += runs_together(base + "/triple", triple, all, 3000, triples, stores);
  // Each rename made slow, so that the runs overlap for all their length.
  failures += runs_together(base + "/nested-slow", nest, tenth, 150000, nested, stores,
                            hostile_system("slow-rename"));
  failures += runs_together(base + "/triple-slow", triple, tenth, 150000, triples, stores,
                            hostile_system("slow-rename"));
  for (const char* event : {"first-end", "taken"})
    failures += interleavings(base + "/pl", event, "", pair, placed, stores);
  const std::string without_flag = refuse_flag ? "renameat2-einval" : "";
  failures += interleavings(base + "/nf", "taken", without_flag, pair, placed, stores);
  failures += interleavings(base + "/nf", "look", without_flag, pair, placed, stores);
  Tally nested_placed, triples_placed;
  failures += interleavings(base + "/in", "taken", "", {"", "Data"}, nested_placed, stores);
  failures += interleavings(base + "/out", "taken", "", {"Data", ""}, nested_placed, stores);
  failures += interleavings(base + "/in-nf", "taken", without_flag, {"", "Data"}, nested_placed, stores);
  failures += interleavings(base + "/out-nf", "taken", without_flag, {"Data", ""}, nested_placed, stores);
  failures += interleavings(base + "/three", "taken", "", triple, triples_placed, stores);
  failures += interleavings(base + "/three-nf", "look", without_flag, triple, triples_placed, stores);
  failures += beside_a_racer(base, tenth, stores);
  return failures + kTallies +
         pairs.text("pairs started together (" + std::to_string(fifth) +
                    " with the read-ahead)") +
         nested.text("nested pairs started together (" + std::to_string(tenth) +
                     " with slow renames)") +
         triples.text("triples started together (" + std::to_string(tenth) +
                      " with slow renames)") +
         placed.text("pairs placed at another's moments") +
         nested_placed.text("nested pairs placed at another's moments") +
         triples_placed.text("triples placed at another's moments");
}

// The failures in what runs_at_once() returned, and the tallies after them.
std::string failures_in(const std::string& got) { return got.substr(0, got.find(kTallies)); }
std::string tallies_in(const std::string& got) {
  std::size_t at = got.find(kTallies);
  return at == std::string::npos ? "" : got.substr(at + kTallies.size());
}

// The tallies' lines of a kind in which some run ended with a report: no
// run at once with others is aborted where no call fails.
std::string aborted_in(const std::string& tallies) {
  std::istringstream lines(tallies);
  std::string line, aborted;
  const std::string none = " 0 ended with status 2";
  while (std::getline(lines, line))
    if (line.size() < none.size() || line.compare(line.size() - none.size(), none.size(), none) != 0)
      aborted += line + "\n";
  return aborted;
}

// What runs_at_once() came to: no failure, no run aborted.
void expect_all_well(const std::string& got) {
  EXPECT_EQ(failures_in(got), "");
  EXPECT_EQ(aborted_in(tallies_in(got)), "");
  std::cout << tallies_in(got);
}

TEST(RunsAtOnce, OnTheLocalFileSystem) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ScratchDir dir, store;
  expect_all_well(runs_at_once(dir.path(), 200, true, {store.path()}));
}

TEST(RunsAtOnce, OnNtfs) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) {
        ScratchDir store;
        return runs_at_once(mnt, 60, false, {store.path()});
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  expect_all_well(got);
}

// Runs with no journal store at all (XDG_STATE_HOME below a file) beside
// runs with one: the former warn that their walks cannot be undone, and the
// latter still see them at work.
TEST(RunsAtOnce, WithNoStore) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ScratchDir dir, store;
  write_file(dir.at("file"), "");
  expect_all_well(
      runs_at_once(dir.path() + "/runs", 60, true, {dir.at("file") + "/state", store.path()}));
}

// Runs of one directory whose journals go to two stores (two users' state
// directories, or sudo): neither store tells of the other's walk at work.
TEST(RunsAtOnce, WithTwoStores) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ScratchDir dir, one, two;
  expect_all_well(runs_at_once(dir.path(), 60, true, {one.path(), two.path()}));
}

// Undos beside walks and beside each other, each undo of a walk made just
// before: an undo and a walk of one directory, two undos of one directory,
// and an undo beside a walk or an undo of a directory below or above it,
// started together or placed at each other's moments. A walk is never
// placed inside an undo of its own directory: it would wait for the undo's
// lock while the undo waits for it.
TEST(RunsAtOnce, UndosBesideWalks) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ScratchDir dir, store;
  const Stores stores = {store.path()};
  const struct Together {
    const char* label;
    std::vector<std::string> dirs;
    Undos undos;
  } together[] = {
      {"an undo and a walk of one directory", {"", ""}, {{true, false}, {0}}},
      {"two undos of one directory", {"", ""}, {{true, true}, {0}}},
      {"an undo of the top and a walk of Data", {"", "Data"}, {{true, false}, {0}}},
      {"an undo of Data and a walk of the top", {"Data", ""}, {{true, false}, {0, 1}}},
      {"an undo of the top and one of Data", {"", "Data"}, {{true, true}, {1, 0}}},
  };
  Tally started, slow, placed;
  std::string failures;
  int k = 0;
  for (const Together& t : together) {
    std::string base = dir.at("together" + std::to_string(++k));
    failures += runs_together(base, t.dirs, sweep_trials(60), 3000, started, stores, {}, t.undos);
    failures += runs_together(base + "-slow", t.dirs, sweep_trials(6), 150000, slow, stores,
                              hostile_system("slow-rename"), t.undos);
  }
  // The first run of each, the others placed at its every move.
  const Together at_moments[] = {
      {"a walk of Data inside an undo of the top", {"", "Data"}, {{true, false}, {0}}},
      {"an undo of Data inside a walk of the top", {"", "Data"}, {{false, true}, {1}}},
      {"a walk of the top inside an undo of Data", {"Data", ""}, {{true, false}, {0}}},
      {"an undo of Data inside an undo of the top", {"", "Data"}, {{true, true}, {1, 0}}},
  };
  for (const Together& t : at_moments)
    failures += interleavings(dir.at("placed" + std::to_string(++k)), "taken", "", t.dirs,
                              placed, stores, t.undos);
  std::string tallies = started.text("undos beside walks or undos, started together") +
                        slow.text("of them with slow renames") +
                        placed.text("undos and walks placed at another's moments");
  EXPECT_EQ(failures, "");
  EXPECT_EQ(aborted_in(tallies), "");
  std::cout << tallies;
}

// The stores of the merge tests' runs: one store, or runs without a store
// beside runs with one (`no_store`), each kept across all a test's trials.
struct MergeStores {
  ScratchDir dir, store;
  Stores stores;
  explicit MergeStores(bool no_store) {
    write_file(dir.at("file"), "");
    stores = no_store ? Stores{dir.at("file") + "/state", store.path()} : Stores{store.path()};
  }
};

// Runs at once that meet the same collisions: two or three walks of a tree
// with directories to merge (build_merge_tree()), started together, with
// slow renames, pairs without the rename flag, and placed at another's moves;
// after each trial the undos. With one store they give back the tree as
// built but where one walk moved what another had merged (counted); with
// runs without a store beside runs with one, what the former did stays.
// Either way every entry is in its place.
TEST(RunsAtOnce, MeetingMerges) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  for (bool no_store : {false, true}) {
    const char* label = no_store ? "with no store beside one" : "with one store";
    MergeStores m(no_store);
    UndoTally undos;
    const TreeKind tree = {
        .build = build_merge_tree, .undone_after = true, .exactly = !no_store, .undos = &undos};
    const std::vector<std::string> pair = {"", ""}, nest = {"", "Data"}, triple = {"", "", ""};
    const std::string base = m.dir.at("runs");
    const Stores& stores = m.stores;
    const std::vector<std::string> links = hostile_system("renameat2-einval");
    Tally pairs, nested, triples, slow, placed;
    std::string failures;
    failures += runs_together(base + "/pair", pair, sweep_trials(60), 3000, pairs, stores, {}, {}, tree);
    failures += runs_together(base + "/links-pair", pair, sweep_trials(40), 3000, pairs, stores,
                              links, {}, tree);
    failures += runs_together(base + "/nested", nest, sweep_trials(60), 3000, nested, stores, {}, {},
                              tree);
    failures += runs_together(base + "/triple", triple, sweep_trials(60), 3000, triples, stores, {},
                              {}, tree);
    failures += runs_together(base + "/nested-slow", nest, sweep_trials(6), 150000, slow, stores,
                              hostile_system("slow-rename"), {}, tree);
    failures += runs_together(base + "/triple-slow", triple, sweep_trials(6), 150000, slow, stores,
                              hostile_system("slow-rename"), {}, tree);
    failures += interleavings(base + "/pl", "taken", "", pair, placed, stores, {}, tree);
    failures += interleavings(base + "/three-nf", "look", "renameat2-einval", triple, placed,
                              stores, {}, tree);
    std::string tallies = pairs.text("pairs started together") +
                          nested.text("nested pairs started together") +
                          triples.text("triples started together") +
                          slow.text("nested pairs and triples with slow renames") +
                          placed.text("pairs and triples placed at another's moments");
    EXPECT_EQ(failures, "") << label;
    EXPECT_EQ(aborted_in(tallies), "") << label;
    std::cout << "merges, " << label << ", each trial undone after:\n" << tallies << undos.undos
              << " undos after them, " << undos.warned << " with a warning";
    if (!no_store)
      std::cout << "; " << undos.exact << " of " << undos.trees << " trees given back exactly";
    std::cout << "\n";
  }
}

// Runs at once meeting merges that still go wrong. A walk of the top has a
// lower-case directory of Data under its temporary name while a walk of
// Data renames the other name of it to that name (or the other way round):
// the first cannot give the directory either name, and stops (status 2),
// and no undo puts it back. Walks without hard links or the flag move an
// entry by its name that another walk's placeholder held when they looked
// at it: it is left under the temporary name with a warning that names
// another program. Three walks without the rename flag at times leave a
// file under its old name and its lower-case one, which no undo then gives
// back ("keeps its name: ... is taken"), so that older walks stay undone.
TEST(RunsAtOnce, DISABLED_MeetingMergesInDataAndWithoutLinks) {
  SCOPED_TRACE(sweep_note());
  MergeStores m(false);
  UndoTally undos;
  const TreeKind in_data = {
      .build = build_merge_tree_in_data, .undone_after = true, .exactly = true, .undos = &undos};
  const TreeKind tree = {
      .build = build_merge_tree, .undone_after = true, .exactly = true, .undos = &undos};
  Tally nested, triples;
  std::string failures = runs_together(m.dir.at("nested"), {"", "Data"}, sweep_trials(200), 3000,
                                       nested, m.stores, {}, {}, in_data);
  failures += interleavings(m.dir.at("in"), "taken", "", {"", "Data"}, nested, m.stores, {},
                            in_data);
  failures += runs_together(m.dir.at("placeholders"), {"", "", ""}, sweep_trials(60), 3000,
                            triples, m.stores, hostile_system("renameat2-einval,no-links"), {},
                            tree);
  failures += runs_together(m.dir.at("links"), {"", "", ""}, sweep_trials(200), 3000, triples,
                            m.stores, hostile_system("renameat2-einval"), {}, tree);
  std::string tallies = nested.text("nested pairs") + triples.text("triples");
  EXPECT_EQ(failures, "");
  EXPECT_EQ(aborted_in(tallies), "");
}

// The runs the tallies of runs_at_once() count, over all their kinds.
int runs_in(const std::string& tallies) {
  std::istringstream lines(tallies);
  int runs = 0;
  for (std::string line; std::getline(lines, line);) {
    std::size_t end = line.rfind(" runs, ");
    std::size_t start = line.rfind("; ", end);
    if (end != std::string::npos && start != std::string::npos)
      runs += std::stoi(line.substr(start + 2, end - start - 2));
  }
  return runs;
}

// The runs of the local file system's tests with no store and with two,
// on an NTFS volume, with the stores kept across all their trials.
struct NtfsStores {
  const char* label;
  bool with_no_store;  // the first store below a file; else two stores
};

const NtfsStores kNtfsStores[] = {
    {"with no store beside one", true},
    {"with two stores", false},
};

TEST(RunsAtOnce, OnNtfsWithNoStoreAndWithTwoStores) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  const int kTrials = 60;
  for (const NtfsStores& c : kNtfsStores) {
    SCOPED_TRACE(c.label);
    ScratchDir dir, one, two;
    write_file(dir.at("file"), "");
    const Stores stores = {c.with_no_store ? dir.at("file") + "/state" : one.path(), two.path()};
    std::string refused;
    std::string got = on_ntfs(
        [&](const std::string& mnt) { return runs_at_once(mnt, kTrials, false, stores); },
        refused);
    if (!refused.empty()) GTEST_SKIP() << refused;
    expect_all_well(got);
    // runs_at_once() also makes one run beside a racer for every ten trials.
    std::cout << "NTFS " << c.label << ": " << runs_in(tallies_in(got)) << " runs at once, "
              << sweep_trials(kTrials / 10) << " beside a racer\n";
  }
}

// Runs with a store that holds journals of earlier runs and may no longer
// be written: read-only (a read-only bind mount in a mount namespace of its
// own under root; a store the user may not write otherwise).
TEST(RunsAtOnce, WithAReadOnlyStore) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ScratchDir dir, store;
  Tally seeded;
  std::string failures = runs_together(dir.at("seed"), {"", "Data"}, 10, 3000, seeded,
                                       {store.path()});
  ASSERT_EQ(failures, "");
  auto body = [&] { return runs_at_once(dir.path() + "/runs", 60, true, {store.path()}); };
  std::string got, refused;
  if (tests_run_as_root()) {
    got = in_private_mount_namespace(
        [&] {
          if (mount(store.path().c_str(), store.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              mount(nullptr, store.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                    nullptr) != 0)
            throw MountRefused("a read-only bind mount of " + store.path() + ": " +
                               std::strerror(errno));
          return body();
        },
        refused);
    if (!refused.empty()) GTEST_SKIP() << refused;
  } else {
    ASSERT_EQ(chmod((store.path() + "/modprep").c_str(), 0500), 0);
    got = body();
    chmod((store.path() + "/modprep").c_str(), 0700);
  }
  expect_all_well(got);
}

}  // namespace
}  // namespace modprep_test
