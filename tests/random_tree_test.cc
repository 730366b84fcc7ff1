// Whole-program test: the lowercasing walk over random trees built from fixed
// seeds. Each tree mixes ASCII, ISO 8859-1 and UTF-8 names, names that differ
// only in case, hidden entries, symbolic links and empty directories; after a
// yes to the walk, nothing may be lost, moved out of its directory, left under
// the temporary name or changed where the walk must not go. A quarter as
// many trees, with names in UTF-8 alone and some of up to 255 UTF-16 units,
// are walked on NTFS through ntfs-3g. Every seed is walked with
// MODPREP_SWEEP=whole, else a sample of them (sweep.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "case_model.h"
#include "mount_namespace.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "sweep.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";
constexpr int kTrees = 240;
constexpr int kNtfsTrees = kTrees / 4;
constexpr int kMaxDepth = 30;

enum class Kind { kFile, kDir, kLink };

struct Node {
  Kind kind = Kind::kDir;
  std::string name;
  std::string data;  // a file's content, a link's target
  std::vector<Node> children;
};

// A small generator whose sequence is the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint32_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return static_cast<std::uint32_t>((x_ * 0x2545F4914F6CDD1Dull) >> 32);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t x_;
};

class TreeMaker {
 public:
  // `utf8_only`: names in UTF-8 alone, some of them 237 to 255 UTF-16 units
  // long, for a file system that keeps names in UTF-16, refuses bytes that
  // are no UTF-8 and gives names of up to 765 bytes.
  explicit TreeMaker(int seed, bool utf8_only = false)
      : seed_(seed), utf8_only_(utf8_only), rng_(seed) {}

  Node make() {
    Node root;
    budget_ = 4 + rng_.below(34);
    bool deep = rng_.below(8) == 0;
    if (seed_ % 4 == 0) add_tmp_entry(root);
    fill(root, 1, deep);
    // An installation directory, where a yes asks nothing more: no name
    // made here has a dot but a hidden one's first byte.
    root.children.push_back(file("baldur.ini"));
    return root;
  }

 private:
  std::string unit() {
    static const char* const kUtf8[] = {"\xC3\x89", "\xC3\xA9", "\xC3\x9F", "\xCE\xA9",
                                        "\xCF\x89", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xC3\x84"};
    static const char kAscii[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_- ~";
    if (utf8_only_)
      return rng_.below(8) == 0 ? kUtf8[rng_.below(8)]
                                : std::string(1, kAscii[rng_.below(sizeof kAscii - 1)]);
    switch (rng_.below(6)) {
      case 0: return kUtf8[rng_.below(8)];
      case 1: return std::string(1, static_cast<char>(0xC0 + rng_.below(64)));  // ISO 8859-1
      default: return std::string(1, kAscii[rng_.below(sizeof kAscii - 1)]);
    }
  }

  std::string fresh_name(const Node& dir) {
    for (;;) {
      std::string name;
      int units = utf8_only_ && rng_.below(10) == 0 ? 237 + rng_.below(19) : 1 + rng_.below(10);
      for (int i = 0; i < units; ++i) name += unit();
      if (name[0] == '.' || taken_in_any_case(dir, name)) continue;
      return name;
    }
  }

  static bool taken(const Node& dir, const std::string& name) {
    for (const Node& c : dir.children)
      if (c.name == name) return true;
    return false;
  }

  // Whether `dir` has `name` in any case: only the pairs made so are met.
  static bool taken_in_any_case(const Node& dir, const std::string& name) {
    for (const Node& c : dir.children)
      if (lower_name(c.name) == lower_name(name)) return true;
    return false;
  }

  // Another name that differs from `name` only in case, or "" if it has no
  // letter or every variant is taken: each character (each byte of a name
  // that is no UTF-8) in either case.
  std::string case_variant(const Node& dir, const std::string& name) {
    bool utf8 = is_utf8_name(name);
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string v;
      for (std::size_t i = 0, n = 1; i < name.size(); i += n) {
        n = 1;
        auto continues = [&](std::size_t at) {
          return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
        };
        while (utf8 && i + n < name.size() && continues(i + n)) ++n;
        std::string piece = name.substr(i, n);
        v += rng_.chance(50) ? lower_name(piece) : upper_name(piece);
      }
      if (v != name && !taken(dir, v)) return v;
    }
    return "";
  }

  Node file(std::string name) {
    Node n;
    n.kind = Kind::kFile;
    n.name = std::move(name);
    n.data = "tree " + std::to_string(seed_) + ", file " + std::to_string(files_++) + "\n";
    return n;
  }

  Node dir(std::string name) {
    Node n;
    n.name = std::move(name);
    return n;
  }

  void add_tmp_entry(Node& root) {
    if (rng_.chance(50)) {
      root.children.push_back(file(kTmp));
    } else {
      Node d = dir(kTmp);
      d.children.push_back(file("INSIDE"));
      root.children.push_back(std::move(d));
    }
  }

  Node link(const Node& parent) {
    Node n;
    n.kind = Kind::kLink;
    n.name = fresh_name(parent);
    if (!parent.children.empty() && rng_.chance(60))
      n.data = parent.children[rng_.below(static_cast<int>(parent.children.size()))].name;
    else if (rng_.chance(50))
      n.data = "..";
    else
      n.data = "Nothing/HERE";
    return n;
  }

  // Everything below a hidden entry keeps its upper-case names.
  Node hidden(const Node& parent, int depth) {
    std::string name = upper_name("." + fresh_name(parent));
    if (taken(parent, name) || rng_.chance(30)) return file(name + "_");
    Node d = dir(name);
    d.children.push_back(file("UPPER.TXT"));
    if (depth < kMaxDepth) {
      Node sub = dir("SUB");
      sub.children.push_back(file("DEEPER.DAT"));
      d.children.push_back(std::move(sub));
    }
    return d;
  }

  void fill(Node& d, int depth, bool deep) {
    int n = rng_.below(6);
    for (int i = 0; i < n && budget_ > 0; ++i) {
      --budget_;
      int pick = rng_.below(100);
      if (pick < 40) {
        d.children.push_back(file(fresh_name(d)));
      } else if (pick < 62 && depth < kMaxDepth) {
        d.children.push_back(dir(fresh_name(d)));
        fill(d.children.back(), depth + 1, false);
      } else if (pick < 72) {
        d.children.push_back(link(d));
      } else if (pick < 78) {
        d.children.push_back(hidden(d, depth));
      } else if (pick < 80 && depth > 1) {
        if (!taken(d, kTmp)) d.children.push_back(file(kTmp));
      } else {
        // A pair that differs only in case: files, or one of each (two
        // directories are merged, which collision_test.cc checks).
        std::string a = fresh_name(d);
        std::string b = case_variant(d, a);
        if (b.empty() || b == a) continue;
        int kinds = rng_.below(3);
        for (int k = 0; k < 2; ++k) {
          const std::string& name = k == 0 ? a : b;
          bool is_dir = kinds != 0 && k == kinds - 1;
          if (is_dir && depth < kMaxDepth) {
            d.children.push_back(dir(name));
            if (rng_.chance(60)) d.children.back().children.push_back(file(fresh_name(d)));
          } else {
            d.children.push_back(file(name));
          }
        }
      }
    }
    if (deep && depth < kMaxDepth) {
      d.children.push_back(dir(fresh_name(d)));
      fill(d.children.back(), depth + 1, true);
    }
  }

  int seed_;
  bool utf8_only_;
  Rng rng_;
  int budget_ = 0;
  int files_ = 0;
};

void build(const Node& d, const std::string& path) {
  for (const Node& c : d.children) {
    std::string p = path + "/" + c.name;
    switch (c.kind) {
      case Kind::kFile: write_file(p, c.data); break;
      case Kind::kLink: ASSERT_EQ(symlink(c.data.c_str(), p.c_str()), 0) << p; break;
      case Kind::kDir:
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
        build(c, p);
        break;
    }
  }
}

Node scan(const std::string& path, const std::string& name) {
  Node n;
  n.name = name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  if (S_ISLNK(st.st_mode)) {
    n.kind = Kind::kLink;
    char buf[4096];
    ssize_t len = readlink(path.c_str(), buf, sizeof buf);
    if (len < 0) throw std::runtime_error("readlink " + path);
    n.data.assign(buf, static_cast<std::size_t>(len));
  } else if (S_ISDIR(st.st_mode)) {
    for (const std::string& child : list_names(path))
      n.children.push_back(scan(path + "/" + child, child));
  } else {
    n.kind = Kind::kFile;
    n.data = read_file(path);
  }
  return n;
}

int count_entries(const Node& d) {
  int n = 0;
  for (const Node& c : d.children) n += 1 + count_entries(c);
  return n;
}

void collect_contents(const Node& d, std::multiset<std::string>& out) {
  for (const Node& c : d.children) {
    if (c.kind == Kind::kFile) out.insert(c.data);
    collect_contents(c, out);
  }
}

// Hidden entries, links and whatever lies under the temporary name keep
// their names.
bool renamable(const Node& n) {
  return n.name[0] != '.' && n.kind != Kind::kLink && n.name != kTmp;
}

// What the warnings of a walk name: the directories whose loop ended early,
// and the entries that kept their names as another holds their lower-case
// names (as the walk names both).
struct Warned {
  std::set<std::string> dirs;
  std::set<std::string> name_taken;
};

// Takes the walk's set-aside directory out of `after`, the tree below the
// working directory, and returns every entry but a directory in it, as
// kind and content: the older of two entries of one lower-case name.
std::multiset<std::pair<Kind, std::string>> take_set_aside(Node& after) {
  std::multiset<std::pair<Kind, std::string>> aside;
  std::vector<Node> below;
  for (auto it = after.children.begin(); it != after.children.end();) {
    if (it->name.rfind(".modprep-set-aside-", 0) != 0) {
      ++it;
      continue;
    }
    below.push_back(std::move(*it));
    it = after.children.erase(it);
  }
  while (!below.empty()) {
    Node n = std::move(below.back());
    below.pop_back();
    for (Node& c : n.children) {
      if (c.kind == Kind::kDir)
        below.push_back(std::move(c));
      else
        aside.emplace(c.kind, c.data);
    }
  }
  return aside;
}

// What the result tells about whether a directory was walked.
enum class Walked { kYes, kNo, kUnknown };

class Checker {
 public:
  // `warned`: the directories whose loop a warning said had ended early, and
  // the entries that kept their names beside another's, as the walk names them.
  explicit Checker(Warned warned, std::multiset<std::pair<Kind, std::string>> aside = {})
      : warned_(std::move(warned.dirs)),
        name_taken_(std::move(warned.name_taken)),
        aside_(std::move(aside)) {}

  // Compares the original directory `o` with what became of it, `r`.
  void check(const Node& o, const Node& r, const std::string& path, Walked walked) {
    // A directory whose name lowering leaves as it is was walked if anything
    // below it changed, or if a warning names its loop (which may have ended
    // at its first entry).
    bool named = warned_.count(lower_path(path)) != 0;
    if (walked == Walked::kUnknown)
      walked = changed_below(o, r) || named ? Walked::kYes : Walked::kNo;
    // A walked directory that no warning names must have been done whole.
    bool ran_to_end = walked == Walked::kYes && !named;
    if (named && walked == Walked::kNo)
      problems.push_back(path + ": named by a warning, though not walked");
    if (ran_to_end) ++complete_loops;
    std::set<std::string> matched;
    for (const Node& c : o.children) {
      const Node* res = find(r, c.name);
      if (!res && renamable(c)) res = find(r, lower_name(c.name));
      std::string p = path + "/" + c.name;
      // The older of two that the later took the name of is set aside.
      if ((!res || res->kind != c.kind || res->data != c.data) && c.kind != Kind::kDir &&
          aside_.count({c.kind, c.data}) != 0) {
        aside_.erase(aside_.find({c.kind, c.data}));
        continue;
      }
      if (!res) {
        ++lost;
        problems.push_back(p + ": lost");
        continue;
      }
      matched.insert(res->name);
      bool name_taken = name_taken_.count(lower_path(path) + "/" + c.name) != 0;
      if (res->kind != c.kind || res->data != c.data) problems.push_back(p + ": changed");
      if (!renamable(c)) {
        if (res->name != c.name) problems.push_back(p + ": renamed, though hidden or a link");
      } else if (walked == Walked::kNo && res->name != c.name) {
        problems.push_back(p + ": renamed in a directory that was not walked");
      } else if (name_taken && res->name != c.name) {
        problems.push_back(p + ": renamed, though a warning says it kept its name");
      } else if (ran_to_end && !name_taken && res->name != lower_name(c.name)) {
        problems.push_back(p + ": kept its name, though its directory's loop ran to the end");
      }
      if (c.kind != Kind::kDir) continue;
      Walked sub = Walked::kNo;
      if (renamable(c) && walked == Walked::kYes && !name_taken) {
        if (ran_to_end)
          sub = Walked::kYes;
        else if (lower_name(c.name) == c.name)
          sub = Walked::kUnknown;
        else
          sub = res->name == c.name ? Walked::kNo : Walked::kYes;
      }
      check(c, *res, p, sub);
    }
    for (const Node& rc : r.children)
      if (!matched.count(rc.name)) problems.push_back(path + "/" + rc.name + ": appeared");
  }

  std::vector<std::string> problems;
  int lost = 0;
  int complete_loops = 0;  // directories checked for lower-case names throughout

 private:
  static const Node* find(const Node& d, const std::string& name) {
    for (const Node& c : d.children)
      if (c.name == name) return &c;
    return nullptr;
  }

  // True when some entry below `o` has a new name in `r`.
  static bool changed_below(const Node& o, const Node& r) {
    for (const Node& c : o.children) {
      const Node* res = find(r, c.name);
      if (!res) return true;
      if (c.kind == Kind::kDir && changed_below(c, *res)) return true;
    }
    return false;
  }

  std::set<std::string> warned_;
  std::set<std::string> name_taken_;
  std::multiset<std::pair<Kind, std::string>> aside_;
};

// The node at `path` ("./a/b") below `root`, or null.
const Node* find_path(const Node& root, const std::string& path) {
  const Node* n = &root;
  std::size_t pos = 2;  // past "./"
  while (n && pos <= path.size()) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string name = path.substr(pos, end - pos);
    const Node* next = nullptr;
    for (const Node& c : n->children)
      if (c.name == name) next = &c;
    n = next;
    pos = end + 1;
  }
  return n;
}

// A path as a warning shows it ("a/b", "this directory") as the walk names
// it ("./a/b", ".").
std::string as_walked_path(const std::string& shown_path) {
  return shown_path == "this directory" ? "." : "./" + shown_path;
}

// What the warnings on `err` name. A line that is no such warning, or that
// names an entry not left under its own name in `after`, goes to `problems`.
Warned warned_of(const std::string& err, const Node& after, std::vector<std::string>& problems) {
  const std::string head = "modprep: ", tail = " were left as they are",
                    rest = "; the other names in ";
  const std::string taken = "; both keep their names", not_renamed = ": not renamed: ";
  Warned warned;
  std::set<std::string>& dirs = warned.dirs;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(pos, end - pos);
    pos = end + 1;
    // An entry under the temporary name below the working directory stays
    // there, and its directory's loop goes on.
    std::size_t named = line.find("/" + kTmp + ": ");
    if (line.rfind(head, 0) == 0 && named != std::string::npos &&
        line.find(" is under the temporary name, and stays as it is: ") != std::string::npos &&
        line.find(rest) == std::string::npos) {
      std::string entry =
          as_walked_path(line.substr(head.size(), named + 1 + kTmp.size() - head.size()));
      if (entry == "./" + kTmp || !find_path(after, entry))
        problems.push_back("a warning names no entry under the temporary name: " + line);
      continue;
    }
    // What was set aside is told at the end.
    if (line.rfind(head, 0) == 0 && line.find(" set aside in .modprep-set-aside-") != std::string::npos &&
        line.find("; modprep --undo puts ") != std::string::npos)
      continue;
    // An entry whose lower-case name another holds keeps its name, and its
    // directory's loop goes on.
    std::size_t kept_at = line.find(not_renamed);
    if (line.rfind(head, 0) == 0 && kept_at != std::string::npos &&
        line.find(" already exists", kept_at) != std::string::npos && line.size() > taken.size() &&
        line.compare(line.size() - taken.size(), taken.size(), taken) == 0) {
      std::string entry = as_walked_path(line.substr(head.size(), kept_at - head.size()));
      if (!find_path(after, entry) || !warned.name_taken.insert(entry).second)
        problems.push_back("a warning names an entry that is not there under its name: " + line);
      continue;
    }
    std::size_t at = line.rfind(rest);
    bool ok = line.rfind(head, 0) == 0 && at != std::string::npos && line.size() > tail.size() &&
              line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    if (!ok) {
      problems.push_back("not a warning: " + line);
      continue;
    }
    std::string shown_dir =
        line.substr(at + rest.size(), line.size() - tail.size() - at - rest.size());
    std::string dir = as_walked_path(shown_dir);
    // The entry or directory named first lies in that directory: the working
    // directory's entries are named alone.
    std::size_t dir_size = dir == "." ? 0 : shown_dir.size();
    if (dir_size != 0 && line.compare(head.size(), dir_size, shown_dir) != 0)
      problems.push_back("a warning names an entry outside its directory: " + line);
    if (!dirs.insert(dir).second) problems.push_back("two warnings for " + dir);
    // The entry at which the loop ended was moved back, or never moved.
    std::string entry = as_walked_path(
        line.substr(head.size(), line.find(": ", head.size() + dir_size) - head.size()));
    if (entry != dir && !find_path(after, entry))
      problems.push_back("a warning names an entry that is not there under its name: " + line);
  }
  return warned;
}

std::string describe(const Node& d, const std::string& indent = "") {
  std::string s;
  for (const Node& c : d.children) {
    s += indent + c.name + (c.kind == Kind::kDir ? "/" : c.kind == Kind::kLink ? " -> " + c.data : "");
    s += "\n";
    if (c.kind == Kind::kDir) s += describe(c, indent + "  ");
  }
  return s;
}

// What the walks over a run of trees came to.
// Every entry below `path`, sorted: its path, kind, inode, and a file's
// content or a link's target.
void identities(const std::string& path, const std::string& rel, std::vector<std::string>& out) {
  for (const std::string& name : list_names(path)) {
    std::string p = path + "/" + name, r = rel + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p);
    std::string line =
        r + " " + std::to_string(st.st_mode & S_IFMT) + " " + std::to_string(st.st_ino) + " ";
    if (S_ISDIR(st.st_mode)) {
      out.push_back(line);
      identities(p, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = readlink(p.c_str(), buf, sizeof buf);
      out.push_back(line + std::string(buf, len < 0 ? 0 : static_cast<std::size_t>(len)));
    } else {
      out.push_back(line + read_file(p));
    }
  }
  if (rel.empty()) std::sort(out.begin(), out.end());
}

struct Tally {
  int trees = 0, entries = 0, lost = 0, failed = 0, complete_loops = 0, warned_runs = 0;
  int undone = 0;        // trees that an undo gave back exactly
  std::string failures;  // a description of each tree that failed

  std::string summary() const {
    return std::to_string(trees) + " trees, " + std::to_string(entries) + " entries, " +
           std::to_string(complete_loops) + " directories lowercased throughout, " +
           std::to_string(warned_runs) + " runs with warnings, " + std::to_string(lost) +
           " lost, " + std::to_string(failed) + " failed" +
           (undone ? ", " + std::to_string(undone) + " undone exactly" : "");
  }
};

// Builds the trees of the seeds from 1 to `count` that this run sweeps
// (sweep.h, the sweep named `sweep`) one at a time, each in a fresh
// directory (below `parent`, or a scratch directory when it is empty),
// walks it with the environment `env` and checks what became of it. With
// `undo`, then runs modprep --undo there and checks that the tree is as
// built: every name, kind, content and inode. Every run keeps its journals
// in the store `store`, or in one store of this call's own when it is "",
// as a user's runs keep them in one.
Tally walk_trees(const std::string& sweep, int count, bool utf8_only, const std::string& parent,
                 std::vector<std::string> env = {}, bool undo = false,
                 const std::string& store = "") {
  std::optional<ScratchDir> own;
  env.push_back("XDG_STATE_HOME=" + (store.empty() ? own.emplace().path() : store));
  Tally t;
  for (int seed : sweep_points(1, count, sweep)) {
    Node tree = TreeMaker(seed, utf8_only).make();
    ++t.trees;
    t.entries += count_entries(tree);
    std::optional<ScratchDir> scratch;
    std::string dir = parent + "/seed" + std::to_string(seed);
    if (parent.empty())
      dir = scratch.emplace().path();
    else
      make_dirs(dir);
    build(tree, dir);
    if (::testing::Test::HasFatalFailure()) {
      t.failures += "tree of seed " + std::to_string(seed) + " could not be built\n";
      ++t.failed;
      return t;
    }

    std::vector<std::string> built;
    if (undo) identities(dir, "", built);
    RunResult run = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env});
    Node after = scan(dir, "");
    bool scan_changed = false;
    if (undo) {
      std::vector<std::string> walked;
      identities(dir, "", walked);
      scan_changed = walked != built;
    }

    bool had_tmp = false, has_tmp = false;
    for (const Node& c : tree.children) had_tmp |= c.name == kTmp;
    for (const Node& c : after.children) has_tmp |= c.name == kTmp;
    // Every directory left partly done is named by a warning, and a run
    // that warned ends with status 1.
    std::vector<std::string> problems;
    std::multiset<std::pair<Kind, std::string>> aside = take_set_aside(after);
    std::multiset<std::string> before_files, after_files;
    collect_contents(tree, before_files);
    collect_contents(after, after_files);
    for (const auto& [kind, data] : aside)
      if (kind == Kind::kFile) after_files.insert(data);
    Checker checker(warned_of(run.err, after, problems), aside);
    checker.problems = problems;
    checker.check(tree, after, ".", Walked::kYes);
    // Only a warning makes the status 1; what was set aside is told at the end.
    std::string warnings = run.err;
    if (std::size_t told = warnings.find(" set aside in .modprep-set-aside-");
        told != std::string::npos) {
      std::size_t from = warnings.rfind('\n', told) + 1;  // npos + 1: the first line
      warnings.erase(from, warnings.find('\n', told) + 1 - from);
    }
    if (run.status != (warnings.empty() ? 0 : 1))
      checker.problems.push_back("exit status " + std::to_string(run.status));
    if (has_tmp && !had_tmp) checker.problems.push_back("an entry was left under " + kTmp);

    if (before_files != after_files) checker.problems.push_back("file contents differ");

    if (undo) {
      RunResult back =
          run_modprep({.stdin_bytes = "y\n", .cwd = dir, .args = {"--undo"}, .env = env});
      std::vector<std::string> restored;
      identities(dir, "", restored);
      // A walk that renamed nothing keeps no journal.
      bool nothing_to_undo =
          back.status == 1 &&
          back.err ==
              "modprep: nothing to undo: modprep changed no name in this directory that is "
              "not given back yet\n";
      if (restored != built)
        checker.problems.push_back("the undo did not give the tree back; its stderr \"" + back.err +
                                   "\"");
      else if (nothing_to_undo && scan_changed)
        checker.problems.push_back("no journal of a walk that renamed");
      else if (!nothing_to_undo && (back.status != 0 || !back.err.empty()))
        checker.problems.push_back("the undo ended with status " + std::to_string(back.status) +
                                   " and stderr \"" + back.err + "\"");
      else
        ++t.undone;
    }
    if (!run.err.empty()) ++t.warned_runs;
    if (!checker.problems.empty()) {
      ++t.failed;
      std::string all;
      for (const std::string& p : checker.problems) all += "  " + p + "\n";
      t.failures += "tree of seed " + std::to_string(seed) + ": exit status " +
                    std::to_string(run.status) + ", stderr \"" + run.err + "\"\n" + all +
                    "the tree was:\n" + describe(tree) + "afterwards:\n" + describe(after);
    }
    t.lost += checker.lost;
    t.complete_loops += checker.complete_loops;
  }
  return t;
}

TEST(RandomTrees, WalkLosesNothingAndLowercasesEveryCompletedDirectory) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  Tally t = walk_trees("walked", kTrees, false, "");
  EXPECT_EQ(t.failed, 0) << t.failures;
  std::cout << "random trees: " << t.summary() << "\n";
}

// The same trees with the read-ahead reading beside the walk: its listing
// reads are slowed, as on a disk, so that its probe starts it, and the
// walk's, so that it does not end before the read-ahead gets going.
TEST(RandomTrees, WithTheReadAheadTheWalkLosesNothing) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  Tally t = walk_trees("read ahead", kTrees, false, "", hostile_system("readahead-slow,walk-slow"));
  EXPECT_EQ(t.failed, 0) << t.failures;
  std::cout << "random trees with the read-ahead: " << t.summary() << "\n";
}

// The same trees walked and then undone: each comes back as it was built.
TEST(RandomTrees, UndoGivesEveryTreeBackExactly) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  Tally t = walk_trees("undone", kTrees, false, "", {}, true);
  EXPECT_EQ(t.failed, 0) << t.failures;
  EXPECT_EQ(t.undone, t.trees);
  std::cout << "random trees undone: " << t.summary() << "\n";
}

// A quarter of the trees walked and undone on tmpfs, whose listings come in
// another order than ext4's.
TEST(RandomTrees, UndoGivesEveryTreeBackExactlyOnTmpfs) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  ScratchDir scratch;
  std::string refused;
  std::string got = on_fresh_file_system(
      "tmpfs", scratch.path(),
      [](const std::string& mnt) {
        Tally t = walk_trees("undone on tmpfs", kTrees / 4, false, mnt, {}, true);
        return "failed " + std::to_string(t.failed) + ", not undone " +
               std::to_string(t.trees - t.undone) + "\n" + t.summary() + "\n" + t.failures;
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::size_t line = got.find('\n');
  EXPECT_EQ(got.substr(0, line), "failed 0, not undone 0") << got;
  std::cout << "random trees undone on tmpfs: "
            << got.substr(line + 1, got.find('\n', line + 1) - line - 1) << "\n";
}

// A share of the trees, with names NTFS keeps (long ones among them), on
// NTFS through ntfs-3g, where every move goes without RENAME_NOREPLACE.
TEST(RandomTrees, OnNtfsAShareOfTheTreesWithLongNames) {
  SCOPED_TRACE(sweep_note());
  std::cout << sweep_note() << "\n";
  std::string refused;
  std::string got = on_ntfs(
      [](const std::string& mnt) {
        ScratchDir store;
        Tally t = walk_trees("on NTFS", kNtfsTrees, true, mnt, {}, false, store.path());
        Tally u = walk_trees("undone on NTFS", kNtfsTrees, true, mnt + "/undo", {}, true,
                             store.path());
        t.failed += u.failed;
        t.failures += u.failures;
        t.undone = u.undone;
        return std::to_string(t.failed) + "\n" + t.summary() + "\n" + t.failures;
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  std::size_t line = got.find('\n');
  EXPECT_EQ(got.substr(0, line), "0") << got;
  std::string summary = got.substr(line + 1, got.find('\n', line + 1) - line - 1);
  std::cout << "random trees on NTFS: " << summary << "\n";
}

}  // namespace
}  // namespace modprep_test
