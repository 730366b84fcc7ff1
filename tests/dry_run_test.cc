// modprep --dry-run against the walk that follows it: the renames, merges
// and set-asides it prints are the ones the walk makes, in the walk's
// order, and applying them to the tree of before gives the tree the walk
// leaves; the dry run itself changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"
#include "sweep.h"

namespace modprep_test {
namespace {

// Every entry below `root` by its path ("a/B"), with its inode.
using Snapshot = std::map<std::string, ino_t>;

void snapshot(const std::string& root, const std::string& rel, Snapshot& out) {
  for (const std::string& name : list_names(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat((root + "/" + r).c_str(), &st), 0) << r;
    out[r] = st.st_ino;
    if (S_ISDIR(st.st_mode) && (st.st_mode & 0500) == 0500) snapshot(root, r, out);
  }
}

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  snapshot(root, "", out);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// One rename, merge or set-aside of the dry run: "A" renamed "a", "A"
// merged into "a", or "A" set aside, "a" (none in a journal) changed later.
struct Step {
  bool merge;
  std::string from, to;
  bool aside = false;
  bool operator==(const Step&) const = default;
  bool operator<(const Step& o) const {
    return std::tie(from, to, merge, aside) < std::tie(o.from, o.to, o.merge, o.aside);
  }
};

void PrintTo(const Step& s, std::ostream* os) {
  *os << (s.aside ? "set aside " : s.merge ? "merge " : "move ") << s.from << " -> " << s.to;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The renames, merges and set-asides that the dry run's output `out`
// prints, in its order.
std::vector<Step> dry_steps(const std::string& out) {
  std::vector<Step> steps;
  for (const std::string& line : lines_of(out)) {
    const std::string aside = "  set aside ", later = " was changed later)";
    if (line.starts_with(aside) && line.ends_with(later)) {
      std::string rest = line.substr(aside.size(), line.size() - aside.size() - later.size());
      std::size_t at = rest.find(" (");
      steps.push_back({false, rest.substr(0, at), rest.substr(at + 2), true});
    }
    for (auto [word, sep, merge] : {std::tuple{"  rename ", " to ", false},
                                    std::tuple{"  merge ", " into ", true}}) {
      if (!line.starts_with(word)) continue;
      std::string rest = line.substr(std::string(word).size());
      std::size_t at = rest.find(sep);
      steps.push_back({merge, rest.substr(0, at), rest.substr(at + std::string(sep).size())});
    }
  }
  return steps;
}

// Moves the entry `from` of `tree`, and all below it, to `to`.
void move_subtree(Snapshot& tree, const std::string& from, const std::string& to) {
  Snapshot moved;
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == from || it->first.starts_with(from + "/")) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  tree.insert(moved.begin(), moved.end());
}

// Where the tree after a walk has its set-aside directory.
const std::string kAsideDir = "<set aside>";

// Sets `s.from` aside, under a name of its own where one of its path is
// there already; where a merge kept the later `s.to` in its folder for
// that, `s.to` then takes its place.
void set_aside(Snapshot& tree, const Step& s, const std::vector<Step>& merges) {
  std::string to = kAsideDir + "/" + s.from;
  for (int n = 2; tree.count(to); ++n) to = kAsideDir + "/" + s.from + "-" + std::to_string(n);
  move_subtree(tree, s.from, to);
  for (const Step& m : merges)
    if (parent_of(s.to) == m.from && parent_of(s.from) == m.to && tree.count(s.to))
      move_subtree(tree, s.to, s.from);
}

// The tree of before with `steps` applied: a rename moves an entry; a merge
// moves each entry of its folder whose name the other folder lacks (a pair
// of folders gets a merge step of its own), and a merged folder left empty
// goes; a set-aside moves an entry below the set-aside directory.
Snapshot applied(Snapshot tree, const std::vector<Step>& steps) {
  std::vector<std::string> merged;
  std::vector<Step> merges;
  for (const Step& s : steps) {
    if (s.aside) {
      set_aside(tree, s, merges);
      continue;
    }
    if (!s.merge) {
      move_subtree(tree, s.from, s.to);
      continue;
    }
    merged.push_back(s.from);
    merges.push_back(s);
    std::vector<std::string> children;
    for (const auto& [path, ino] : tree)
      if (parent_of(path) == s.from) children.push_back(base_of(path));
    for (const std::string& c : children)
      if (!tree.count(s.to + "/" + c)) move_subtree(tree, s.from + "/" + c, s.to + "/" + c);
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    auto below = tree.lower_bound(*it + "/");
    if (below == tree.end() || !below->first.starts_with(*it + "/")) tree.erase(*it);
  }
  return tree;
}

// The walk's moves that change a name and its merges, in the order of its
// journal `path`, each merge once; then its set-asides, each entry's once
// (a name tried again records it again).
std::vector<Step> journal_steps(const std::string& path) {
  std::vector<Step> steps, merges, asides;
  std::set<std::string> set_aside;  // each entry set aside, by its number and path
  std::string dir;
  for (const std::string& line : lines_of(read_file(path))) {
    std::vector<std::string> f;
    for (std::size_t pos = 0; pos <= line.size();) {
      std::size_t end = std::min(line.find(' ', pos), line.size());
      f.push_back(line.substr(pos, end - pos));
      pos = end + 1;
    }
    auto bare = [](const std::string& p) { return p == "." ? p : p.substr(2); };
    if (f[0] == "dir") dir = bare(f.back());
    std::string at = dir == "." ? "" : dir + "/";
    Step s{f[0] == "merge", "", ""};
    if (f[0] == "move" && f[f.size() - 2] != f.back())
      s = {false, at + f[f.size() - 2], at + f.back()};
    if (f[0] == "merge") s = {true, bare(f[f.size() - 2]), bare(f.back())};
    if (f[0] == "aside" && set_aside.insert(f[2] + " " + f[f.size() - 2]).second)
      asides.push_back({false, bare(f[f.size() - 2]), "", true});
    std::vector<Step>& into = s.merge ? merges : steps;
    if (!s.from.empty() && std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
  }
  steps.insert(steps.end(), merges.begin(), merges.end());
  steps.insert(steps.end(), asides.begin(), asides.end());
  return steps;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The dry run's output `out` as the journal holds it: each name that the
// walk tries to change (renamed, kept or set aside beside the entry that
// holds its name, or merged as a folder) in its order, then the merges of
// folders, then the set-asides.
std::vector<Step> as_journaled(const std::string& out) {
  std::vector<Step> moves, merges, asides;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("  keep ") && line.find(": that name is taken by ") != std::string::npos) {
      std::string path = line.substr(7, line.find(": that name") - 7);
      std::string at = parent_of(path) == "." ? "" : parent_of(path) + "/";
      moves.push_back({false, path, at + ascii_lower(base_of(path))});
      continue;
    }
    std::vector<Step> one = dry_steps(line + "\n");
    if (one.empty()) continue;
    if (one[0].aside) {
      const std::string& from = one[0].from;
      std::string lowered = parent_of(from) + "/" + ascii_lower(base_of(from));
      if (parent_of(from) == ".") lowered = ascii_lower(from);
      if (one[0].to == lowered && from != lowered) moves.push_back({false, from, lowered});
      asides.push_back({false, from, "", true});
      continue;
    }
    if (one[0].merge) merges.push_back(one[0]);
    if (!one[0].merge || base_of(one[0].from) != base_of(one[0].to))
      moves.push_back({false, one[0].from, one[0].to});
  }
  moves.insert(moves.end(), merges.begin(), merges.end());
  moves.insert(moves.end(), asides.begin(), asides.end());
  return moves;
}

// `steps` with those in a folder that a merge of `merges` fills sorted
// among themselves: there the order is the disk's, which no listing before
// the merge can tell.
std::vector<Step> order_told(std::vector<Step> steps, const std::vector<Step>& merges) {
  std::set<std::string> filled;
  for (const Step& m : merges)
    if (m.merge) filled.insert(m.to);
  auto in_filled = [&](const Step& s) {
    for (const std::string& f : filled)
      if (s.from.starts_with(f + "/")) return true;
    return false;
  };
  std::vector<Step> told, untold;
  for (const Step& s : steps) (in_filled(s) ? untold : told).push_back(s);
  std::sort(untold.begin(), untold.end());
  told.insert(told.end(), untold.begin(), untold.end());
  return told;
}

// Builds `entries` below `root`, each file changed later than those before
// it: "d PATH" a folder, "l PATH" a link to ".", "h PATH" a second name of
// the file before it, "t PATH" a file under the temporary name, any other
// "f PATH" a file.
void build(const std::string& root, const std::vector<std::string>& entries) {
  std::vector<std::string> files;
  for (const std::string& e : entries) {
    std::string path = root + "/" + e.substr(2);
    make_dirs(parent_of(path));
    if (e[0] == 'd') {
      make_dirs(path);
    } else if (e[0] == 'l') {
      ASSERT_EQ(symlink(".", path.c_str()), 0) << path;
    } else if (e[0] == 'h') {
      ASSERT_EQ(link(files.back().c_str(), path.c_str()), 0) << path;
    } else {
      write_file(path, e);
      change_later(path, files);
      files.push_back(path);
    }
  }
}

// The tree below `root` with its set-aside directory as kAsideDir, and the
// directories the walk made in it left out: what was set aside, by its
// path as it was.
Snapshot snapshot_with_asides(const std::string& root) {
  Snapshot out;
  for (const auto& [path, ino] : snapshot(root)) {
    if (!path.starts_with(".modprep-set-aside-")) {
      out[path] = ino;
      continue;
    }
    struct stat st;
    if (lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out[kAsideDir + path.substr(path.find('/'))] = ino;
  }
  return out;
}

// The journals of the store `state`, none before its first walk.
std::vector<std::string> journals_in(const std::string& state) {
  struct stat st;
  if (lstat((state + "/modprep").c_str(), &st) != 0) return {};
  return list_names(state + "/modprep");
}

// What one tree's dry run and walk did, and what each left.
struct Compared {
  RunResult dry, walk;
  Snapshot before, after_dry, predicted, after;
  std::vector<Step> planned, journaled;
  bool has_journal = false;  // a walk that renamed nothing keeps none
};

// Runs the dry run in `dir`, then the walk, each with the journal store
// `state`, and compares them.
Compared dry_run_then_walk(const std::string& dir, const std::string& state, bool unprivileged) {
  Compared c;
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
  // An installation directory, whose conversion reads a prefix of `state`
  // with a drive that leads to it: the walk asks nothing more, and the
  // conversion warns of nothing.
  write_file(dir + "/baldur.ini", "HD0:=C:\\\n");
  if (!std::filesystem::exists(state + "/.wine")) {
    make_dirs(state + "/.wine/dosdevices");
    EXPECT_EQ(symlink("/", (state + "/.wine/dosdevices/c:").c_str()), 0);
  }
  c.before = snapshot(dir);
  std::vector<std::string> journals = journals_in(state);
  c.dry = run_modprep({.cwd = dir, .home = state, .args = {"--dry-run"},
                       .unprivileged = unprivileged, .env = env});
  c.after_dry = snapshot(dir);
  c.predicted = applied(c.before, dry_steps(c.dry.out));
  if (journals_in(state) != journals) c.after_dry.clear();  // a journal was written
  c.walk = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .home = state,
                        .unprivileged = unprivileged, .env = env});
  c.after = snapshot_with_asides(dir);
  std::vector<Step> steps = dry_steps(c.dry.out);
  c.planned = order_told(as_journaled(c.dry.out), steps);
  for (const std::string& name : journals_in(state))
    if (std::find(journals.begin(), journals.end(), name) == journals.end())
      c.journaled = order_told(journal_steps(state + "/modprep/" + name), steps),
      c.has_journal = true;
  return c;
}

// The checks every tree gets: the dry run changed nothing and wrote no
// journal; its renames and merges, applied to the tree of before, give the
// tree after the walk; and the walk's journal holds them in the same order.
void expect_same(const Compared& c) {
  EXPECT_EQ(c.after_dry, c.before) << "the dry run changed the tree or wrote a journal";
  EXPECT_EQ(c.predicted, c.after) << c.dry.out << c.walk.err;
  if (c.has_journal)
    EXPECT_EQ(c.planned, c.journaled) << c.dry.out;
  else
    EXPECT_EQ(dry_steps(c.dry.out), std::vector<Step>{}) << c.dry.out << c.walk.err;
}

struct TreeCase {
  const char* label;
  std::vector<std::string> entries;
  std::vector<std::string> lines;  // in the dry run's output, each whole
  int status;                      // of the dry run
  bool locked = false;             // "Locked" is a folder no one may read
};

const TreeCase kTrees[] = {
    {"mixed case",
     {"d Data", "f Data/AREA.DAT", "d Data/Sub", "f Data/Sub/X", "f README.TXT"},
     {"  rename Data to data", "  rename data/AREA.DAT to data/area.dat",
      "  rename data/Sub to data/sub", "  rename data/sub/X to data/sub/x",
      "  rename README.TXT to readme.txt"},
     0},
    {"already lower case",
     {"d data", "f data/a.txt", "f readme"},
     {"A yes would rename 0 names and merge 0 folders; 0 entries would keep their names, 0 "
      "leftovers found."},
     0},
    {"two folders merged, one level down alike",
     {"d data", "f data/a", "d data/sub", "d Data", "f Data/B", "d Data/Sub", "f Data/Sub/C"},
     {"  merge Data into data", "  merge data/Sub into data/sub", "  rename data/B to data/b",
      "  rename data/sub/C to data/sub/c"},
     0},
    {"two files, the one that holds the name changed later",
     {"f README", "f readme"},
     {"  set aside README (readme was changed later)",
      "A yes would rename 0 names, merge 0 folders and set aside 1 older file; 0 entries would "
      "keep their names, 0 leftovers found."},
     0},
    {"two files, the one to be renamed changed later",
     {"f readme", "f README", "f Other"},
     {"  set aside readme (README was changed later)", "  rename README to readme",
      "  rename Other to other"},
     0},
    {"two names of one file, changed at once",
     {"f README", "h readme"},
     {"  keep README: that name is taken by a file, and neither is newer; both would keep their "
      "names"},
     1},
    {"two files in a merge, the merged one changed later",
     {"d override", "f override/x.itm", "f override/Y", "d Override", "f Override/x.itm"},
     {"  merge Override into override",
      "  set aside override/x.itm (Override/x.itm was changed later)",
      "  rename override/Y to override/y"},
     0},
    {"two files in a merge, the one merged into changed later, a level down",
     {"d Data", "d Data/sub", "f Data/sub/a", "d data", "d data/sub", "f data/sub/a",
      "f data/sub/B"},
     {"  merge Data into data", "  merge Data/sub into data/sub",
      "  set aside Data/sub/a (data/sub/a was changed later)", "  rename data/sub/B to data/sub/b"},
     0},
    {"a file merged in, set aside where it is lowered after",
     {"d Data", "d Data/Sub", "f Data/Sub/A", "d data", "d data/sub", "f data/sub/a"},
     {"  merge Data into data", "  merge data/Sub into data/sub",
      "  set aside data/sub/A (data/sub/a was changed later)"},
     0},
    {"a folder and a file kept",
     {"d Maps", "f Maps/X", "f maps"},
     {"  keep Maps: that name is taken by a file, and only two folders are merged; both would keep "
      "their names"},
     1},
    {"a merge that keeps an entry in its folder",
     {"d data", "f data/x", "d Data", "d Data/x", "f Data/Y"},
     {"  merge Data into data",
      "  keep Data/x: would not be moved into data: data/x already exists; both would keep their "
      "names"},
     1},
    {"hidden entries and links",
     {"d .Git", "f .Git/HEAD", "f .Hidden", "l Link", "f Plain"},
     {"  keep .Git: its name begins with a dot, and hidden entries are left alone",
      "  keep Link: a link is never renamed nor followed", "  rename Plain to plain"},
     0},
    {"a leftover no journal knows",
     {"d Sub", "t Sub/TMP_THIS_IS_A_VERY_TMP_NAME", "f Sub/A"},
     {"  rename Sub to sub", "  rename sub/A to sub/a"},
     1},
    {"an unreadable folder",
     {"d Open", "f Open/A", "d Locked", "f Locked/B"},
     {"  rename Locked to locked", "  rename Open to open"},
     1,
     true},
};

TEST(DryRun, TellsWhatTheWalkThenDoes) {
  // The unprivileged runs keep a store of their own, in a directory of theirs.
  ScratchDir state, unprivileged;
  const std::string own_state = unprivileged.at("state");
  make_dirs(own_state);
  if (tests_run_as_root()) {
    ASSERT_EQ(chown(own_state.c_str(), kNobody, kNobody), 0);
  }
  for (const TreeCase& t : kTrees) {
    SCOPED_TRACE(t.label);
    ScratchDir dir;
    build(dir.path(), t.entries);
    if (t.locked) {
      for (const char* d : {"", "/Open"}) ASSERT_EQ(chmod((dir.path() + d).c_str(), 0777), 0);
      ASSERT_EQ(chmod(dir.at("Locked").c_str(), 0), 0);
    }
    Compared c =
        dry_run_then_walk(dir.path(), t.locked ? own_state : state.path(), t.locked);
    if (t.locked) {
      ASSERT_EQ(chmod(dir.at("locked").c_str(), 0755), 0);
    }
    for (const std::string& line : t.lines)
      EXPECT_NE(c.dry.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << c.dry.out;
    EXPECT_EQ(c.dry.status, t.status) << c.dry.out << c.dry.err;
    expect_same(c);
    if (t.locked) {
      EXPECT_NE(c.dry.out.find("\n  stop at locked: locked cannot be opened: Permission denied, "
                               "so the lowercasing would stop there\n"),
                std::string::npos)
          << c.dry.out;
    }
  }
}

// A random tree of few names, so that many fold to one: folders and files,
// now and then a hidden one or a link.
void random_tree(std::mt19937& rng, const std::string& root, const std::string& rel, int depth) {
  static const char* const kNames[] = {"a", "A", "b", "B", "ab", "Ab", "AB", "aB", ".h", "l"};
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    std::string name = kNames[rng() % std::size(kNames)];
    std::string path = root + "/" + rel + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) continue;
    if (name == "l") {
      ASSERT_EQ(symlink(".", path.c_str()), 0);
    } else if (depth < 3 && rng() % 2 == 0) {
      make_dirs(path);
      random_tree(rng, root, rel + name + "/", depth + 1);
    } else {
      write_file(path, rel + name);
    }
  }
}

TEST(DryRun, TellsWhatTheWalkDoesToRandomTreesWithCollisions) {
  ScratchDir state;  // one journal store, as a player's runs keep
  int trees = 0;
  for (int seed : sweep_points(1, 60, "dry-run random trees")) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + sweep_note());
    ScratchDir dir;
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    random_tree(rng, dir.path(), "", 0);
    expect_same(dry_run_then_walk(dir.path(), state.path(), false));
    ++trees;
  }
  EXPECT_GT(trees, 0);
}

// Under strace -f, no call of the dry run writes, renames, removes, makes
// or locks anything; its writes go to standard output and error alone.
TEST(DryRun, MakesNoCallThatChangesAnything) {
  std::string strace = find_strace();
  ASSERT_FALSE(strace.empty()) << "strace is needed";
  ScratchDir dir, state, trace;
  build(dir.path(), {"d Data", "f Data/A", "d data", "f README", "f readme",
                     "t Sub/TMP_THIS_IS_A_VERY_TMP_NAME", "f baldur.ini"});
  RunResult r = run_modprep({.cwd = dir.path(), .home = state.path(), .args = {"--dry-run"},
                             .env = {"XDG_STATE_HOME=" + state.path()},
                             .wrapper = {strace, "-f", "-qq", "-o", trace.at("log")}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("  merge Data into data\n"), std::string::npos) << r.out;
  std::vector<std::string> changing;
  std::string log = read_file(trace.at("log"));
  EXPECT_NE(log.find("getdents64("), std::string::npos) << "the trace holds the dry run's calls";
  // A pipe's ends, which a sanitized build makes for its own checks: a
  // write into one changes nothing.
  std::vector<std::string> pipe_ends;
  for (const std::string& line : lines_of(log))
    if (std::size_t at = line.find("pipe2(["); at != std::string::npos) {
      std::size_t comma = line.find(',', at), end = line.find(']', at);
      pipe_ends.push_back(line.substr(at + 7, comma - at - 7));
      pipe_ends.push_back(line.substr(comma + 2, end - comma - 2));
    }
  auto into_pipe = [&](const std::string& line) {
    for (const std::string& fd : pipe_ends)
      if (line.find("write(" + fd + ",") != std::string::npos) return true;
    return false;
  };
  for (const std::string& line : lines_of(log)) {
    bool writes = false;
    for (const char* call : {"rename", "mkdir", "unlink", "rmdir", "link(", "linkat(", "symlink",
                             "flock(", "truncate", "chmod", "chown"})
      writes = writes || line.find(std::string(" ") + call) != std::string::npos ||
               line.find(std::string(call)) == line.find_first_not_of("0123456789 ");
    if (line.find("open") != std::string::npos &&
        (line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
         line.find("O_CREAT") != std::string::npos))
      writes = true;
    bool write_call = line.find(" write(") != std::string::npos ||
                      line.find(" writev(") != std::string::npos ||
                      line.find(" pwrite") != std::string::npos;
    if (write_call && line.find("write(1,") == std::string::npos &&
        line.find("write(2,") == std::string::npos && !into_pipe(line))
      writes = true;
    if (writes) changing.push_back(line);
  }
  EXPECT_TRUE(changing.empty()) << [&] {
    std::string all;
    for (const std::string& l : changing) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(list_names(state.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace modprep_test
