// Entries whose lower-case names another entry of their directory holds:
// two directories are merged, of two entries that are neither directories
// nor links the one changed later takes the name and the other is set
// aside, any other pair both kept with one warning;
// the rest of their directory is lowered either way, and the undo gives
// back the tree of before, entry for entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "mount_namespace.h"
#include "ntfs_volume.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// Every entry below `root`: its path, kind and inode (but for the
// directories of `remade`, which a merge removed and its undo made again),
// and a file's content or a link's target.
std::vector<std::string> identities(const std::string& root, const std::set<std::string>& remade,
                                    const std::string& rel = "") {
  std::vector<std::string> out;
  for (const std::string& name : list_names(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return {"lstat " + p};
    std::string line = r + " " + std::to_string(st.st_mode & 07777) + " " +
                       std::to_string(st.st_mode & S_IFMT) + " " +
                       (remade.count(r) ? "-" : std::to_string(st.st_ino)) + " ";
    if (S_ISDIR(st.st_mode)) {
      out.push_back(line);
      std::vector<std::string> below = identities(root, remade, r);
      out.insert(out.end(), below.begin(), below.end());
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = readlink(p.c_str(), buf, sizeof buf);
      out.push_back(line + std::string(buf, len < 0 ? 0 : static_cast<std::size_t>(len)));
    } else {
      out.push_back(line + (S_ISREG(st.st_mode) ? read_file(p) : ""));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The tree below `root` as list_tree() gives it, but each file in the
// set-aside directory as its directory and "=" its content (the path it was
// made as), and the time stamps put as "STAMP".
std::vector<std::string> walked_tree(const std::string& root) {
  std::vector<std::string> out;
  for (std::string line : list_tree(root)) {
    struct stat st;
    if (line.rfind(".modprep-set-aside-", 0) == 0 && lstat((root + "/" + line).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      line = line.substr(0, line.rfind('/') + 1) + "=" + read_file(root + "/" + line);
    if (line != "baldur.ini") out.push_back(line);
  }
  return without_stamps(out);
}

// Makes `entries` below `root`, in their order: "d PATH" a
// directory (mode 0750, to be given back as it was), "l PATH TARGET" a
// link, "p PATH" a FIFO, any other a file holding its own path; then, in
// the order of `later`, each "n PATH" changed later than all of them.
void build(const std::string& root, const std::vector<std::string>& entries,
           const std::vector<std::string>& later) {
  std::vector<std::string> made;
  for (const std::string& s : entries) {
    std::string path = s.substr(2);
    if (s[0] != 'd' && s[0] != 'l') made.push_back(root + "/" + path);
    if (s[0] == 'p') {
      ASSERT_EQ(mkfifo((root + "/" + path).c_str(), 0640), 0) << path;
    } else if (s[0] == 'd') {
      make_dirs(root + "/" + path);
      ASSERT_EQ(chmod((root + "/" + path).c_str(), 0750), 0) << path;
    } else if (s[0] == 'l') {
      std::size_t space = path.find(' ');
      ASSERT_EQ(symlink(path.substr(space + 1).c_str(), (root + "/" + path.substr(0, space)).c_str()),
                0);
    } else {
      if (std::size_t slash = path.rfind('/'); slash != std::string::npos)
        make_dirs(root + "/" + path.substr(0, slash));
      write_file(root + "/" + path, path);
    }
  }
  for (const std::string& s : later) {
    std::string path = root + "/" + s.substr(2);
    std::vector<std::string> others;
    for (const std::string& other : made)
      if (other != path) others.push_back(other);
    change_later(path, others);
  }
}

// The lines of `text`, sorted: the walk's warnings come in its listings' order.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Case {
  const char* label;
  std::vector<std::string> before;  // as build() takes it
  std::vector<std::string> after;   // as walked_tree() gives it
  std::vector<std::string> warnings;
  std::set<std::string> remade;     // directories removed by a merge
  std::vector<std::string> holds{};  // "PATH=CONTENT" of files after the walk
};

const std::string kTaken = " already exists; both keep their names";
const std::string kAside = ".modprep-set-aside-STAMP/";
const std::string kOneAside =
    "modprep: 1 older file was set aside in .modprep-set-aside-STAMP; modprep --undo puts it back";
const std::string kTwoAside =
    "modprep: 2 older files were set aside in .modprep-set-aside-STAMP; modprep --undo puts them "
    "back";

const Case kCases[] = {
    {"the second run after a mod's update",
     {"d override", "f override/spwi101.spl", "d mymod/tra", "f mymod/tra/setup.tra", "d movies",
      "f chitin.key", "d Override", "f Override/SPWI101.SPL", "f Override/NEW.ITM", "d MyMod/Tra",
      "f MyMod/Tra/SETUP.TRA", "f MyMod/README.TXT", "n Override/SPWI101.SPL",
      "n MyMod/Tra/SETUP.TRA"},
     {kAside, kAside + "mymod/", kAside + "mymod/tra/", kAside + "mymod/tra/=mymod/tra/setup.tra",
      kAside + "override/", kAside + "override/=override/spwi101.spl", "chitin.key", "movies/",
      "mymod/", "mymod/readme.txt", "mymod/tra/", "mymod/tra/setup.tra", "override/",
      "override/new.itm", "override/spwi101.spl"},
     {kTwoAside},
     {"Override", "MyMod", "MyMod/Tra"},
     {"override/spwi101.spl=Override/SPWI101.SPL", "mymod/tra/setup.tra=MyMod/Tra/SETUP.TRA",
      "override/new.itm=Override/NEW.ITM", "chitin.key=chitin.key"}},
    {"two directories",
     {"d data", "f data/b.txt", "d Data", "f Data/A.TXT", "f README"},
     {"data/", "data/a.txt", "data/b.txt", "readme"},
     {},
     {"Data"}},
    {"below the working directory",
     {"d Sub/data", "f Sub/data/b.txt", "d Sub/Data", "f Sub/Data/A.TXT"},
     {"sub/", "sub/data/", "sub/data/a.txt", "sub/data/b.txt"},
     {},
     {"Sub/Data"}},
    {"nested, each name in another case",
     {"d data/sub/deep", "f data/sub/deep/y.dat", "d Data/Sub/Deep", "f Data/Sub/Deep/X.DAT"},
     {"data/", "data/sub/", "data/sub/deep/", "data/sub/deep/x.dat", "data/sub/deep/y.dat"},
     {},
     {"Data", "Data/Sub", "Data/Sub/Deep"}},
    {"nested, the same names below",
     {"d data/sub/deep", "f data/sub/deep/y.dat", "d Data/sub/deep", "f Data/sub/deep/X.DAT"},
     {"data/", "data/sub/", "data/sub/deep/", "data/sub/deep/x.dat", "data/sub/deep/y.dat"},
     {},
     {"Data", "Data/sub", "Data/sub/deep"}},
    {"hidden entries and links",
     {"d data", "f data/b.txt", "d Data/.Hidden/In", "f Data/.Hidden/In/F", "f Data/.DOT",
      "l Data/Link ../data/b.txt", "l Data/DANGLING Nothing/Here"},
     {"data/", "data/.DOT", "data/.Hidden/", "data/.Hidden/In/", "data/.Hidden/In/F",
      "data/DANGLING -> Nothing/Here", "data/Link -> ../data/b.txt", "data/b.txt"},
     {},
     {"Data"}},
    {"three names of one lower-case name",
     {"d Data", "f Data/A", "d DATA", "f DATA/B", "d data", "f data/c"},
     {"data/", "data/a", "data/b", "data/c"},
     {},
     {"Data", "DATA"}},
    {"two names, neither in lower case",
     {"d Data", "f Data/A", "d DATA", "f DATA/B"},
     {"data/", "data/a", "data/b"},
     {},
     {"Data", "DATA", "data"}},
    {"Latin-1 capitals",
     {"d \xe9t\xe9", "f \xe9t\xe9/g", "d \xc9T\xc9", "f \xc9T\xc9/\xc6"},
     {"\xe9t\xe9/", "\xe9t\xe9/g", "\xe9t\xe9/\xe6"},
     {},
     {"\xc9T\xc9"}},
    {"a file of the same name in both, the merged one changed later",
     {"d data", "f data/x.txt", "d Data", "f Data/x.txt", "f Data/MORE.TXT", "n Data/x.txt"},
     {kAside, kAside + "data/", kAside + "data/=data/x.txt", "data/", "data/more.txt",
      "data/x.txt"},
     {kOneAside},
     {"Data"},
     {"data/x.txt=Data/x.txt"}},
    {"a file of the same name in both, the one merged into changed later",
     {"d data", "f data/x.txt", "d Data", "f Data/x.txt", "f Data/MORE.TXT", "n data/x.txt"},
     {kAside, kAside + "Data/", kAside + "Data/=Data/x.txt", "data/", "data/more.txt",
      "data/x.txt"},
     {kOneAside},
     {"Data"},
     {"data/x.txt=data/x.txt"}},
    {"two files, the one in capitals changed later",
     {"d a", "f a/readme.txt", "f a/README.TXT", "n a/README.TXT"},
     {kAside, kAside + "a/", kAside + "a/=a/readme.txt", "a/", "a/readme.txt"},
     {kOneAside},
     {},
     {"a/readme.txt=a/README.TXT"}},
    {"two files, the one in lower case changed later",
     {"d a", "f a/readme.txt", "f a/README.TXT", "n a/readme.txt"},
     {kAside, kAside + "a/", kAside + "a/=a/README.TXT", "a/", "a/readme.txt"},
     {kOneAside},
     {},
     {"a/readme.txt=a/readme.txt"}},
    {"two FIFOs, the one in capitals changed later",
     {"d a", "p a/fifo", "p a/FIFO", "n a/FIFO"},
     {kAside, kAside + "a/", kAside + "a/fifo", "a/", "a/fifo"},
     {kOneAside},
     {}},
    {"three files of one lower-case name",
     {"d d", "f d/Data", "f d/DATA", "f d/data", "n d/DATA", "n d/Data"},
     {kAside, kAside + "d/", kAside + "d/=d/DATA", kAside + "d/=d/data", "d/", "d/data"},
     {kTwoAside},
     {},
     {"d/data=d/Data"}},
    {"two files in Latin-1, in the working directory",
     {"f \xe9t\xe9.txt", "f \xc9T\xc9.TXT", "n \xc9T\xc9.TXT"},
     {kAside, kAside + "=\xe9t\xe9.txt", "\xe9t\xe9.txt"},
     {kOneAside},
     {},
     {"\xe9t\xe9.txt=\xc9T\xc9.TXT"}},
    {"two files in UTF-8, the one in lower case changed later",
     {"f \xc3\xa9t\xc3\xa9", "f \xc3\x89T\xc3\x89", "n \xc3\xa9t\xc3\xa9"},
     {kAside, kAside + "=\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
     {kOneAside},
     {},
     {"\xc3\xa9t\xc3\xa9=\xc3\xa9t\xc3\xa9"}},
    {"a directory against a file one level down",
     {"d data", "f data/sub", "d Data/sub", "f Data/sub/F", "f Data/G"},
     {"Data/", "Data/sub/", "Data/sub/F", "data/", "data/g", "data/sub"},
     {"modprep: Data/sub: not moved into data: data/sub" + kTaken},
     {}},
};

// Walks the case `c` built below `dir` (its entries made in reverse order
// when `reversed`, so that a file system that lists in the order made gives
// the other side first), then undoes it. Returns what went otherwise.
std::string walk_and_undo(const Case& c, const std::string& dir, const std::string& state,
                          bool reversed) {
  std::vector<std::string> entries, later;
  for (const std::string& e : c.before) (e[0] == 'n' ? later : entries).push_back(e);
  if (reversed) std::reverse(entries.begin(), entries.end());
  // Parents first, whichever the order of their siblings.
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  make_dirs(dir);
  build(dir, entries, later);
  // An installation directory, where a yes asks nothing more.
  write_file(dir + "/baldur.ini", "");
  std::vector<std::string> built = identities(dir, c.remade);
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state};
  RunResult walked = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .env = env});
  std::string what;
  if (walked.out != kQ1 + kPrompt + kQ2 + kPrompt) what += "walk's output: " + walked.out + "\n";
  std::vector<std::string> warnings = without_stamps(lines(walked.err));
  if (warnings != without_stamps(c.warnings)) what += "walk's warnings: " + walked.err + "\n";
  // A set-aside is no failure.
  bool only_told = std::all_of(c.warnings.begin(), c.warnings.end(), [](const std::string& w) {
    return w.find(" set aside in ") != std::string::npos;
  });
  if (walked.status != (only_told ? 0 : 1))
    what += "walk's status " + std::to_string(walked.status) + "\n";
  if (std::vector<std::string> tree = walked_tree(dir); tree != without_stamps(c.after))
    what += "walked tree: " + ::testing::PrintToString(tree) + "\n";
  for (const std::string& h : c.holds)
    if (read_file(dir + "/" + h.substr(0, h.find('='))) != h.substr(h.find('=') + 1))
      what += "after the walk not " + h + "\n";
  RunResult undone =
      run_modprep({.stdin_bytes = "y\n", .cwd = dir, .args = {"--undo"}, .env = env});
  if (undone.status != 0 || !undone.err.empty())
    what += "undo's status " + std::to_string(undone.status) + ", warnings " + undone.err + "\n";
  if (std::vector<std::string> now = identities(dir, c.remade); now != built)
    what += "undone tree: " + ::testing::PrintToString(now) + "\nbuilt: " +
            ::testing::PrintToString(built) + "\n";
  return what;
}

TEST(Collision, DirectoriesMergedOtherPairsKeptAndEveryTreeUndone) {
  ScratchDir scratch;
  std::string state = scratch.at("state");
  int n = 0;
  for (const Case& c : kCases)
    for (bool reversed : {false, true})
      EXPECT_EQ(walk_and_undo(c, scratch.at(std::to_string(n++)), state, reversed), "")
          << c.label << (reversed ? ", made in reverse" : "");
}

// Every case below `mnt`, made in both orders, each walked and undone with
// the journal store `state`; with `utf8_only` none with a name that is no
// UTF-8. Returns what went otherwise.
std::string every_case(const std::string& mnt, const std::string& state, bool utf8_only) {
  std::string all;
  int n = 0;
  for (const Case& c : kCases)
    for (bool reversed : {false, true}) {
      if (utf8_only && std::string(c.label).find("Latin-1") != std::string::npos) continue;
      std::string what =
          walk_and_undo(c, mnt + "/" + std::to_string(n++), state, reversed);
      if (!what.empty())
        all += std::string(c.label) + (reversed ? ", made in reverse" : "") + ":\n" + what;
    }
  return all;
}

// tmpfs lists a directory newest first: each case made in both orders meets
// each side of a collision first.
TEST(Collision, EitherSideListedFirstOnTmpfs) {
  ScratchDir scratch;
  std::string refused;
  std::string got = on_fresh_file_system(
      "tmpfs", scratch.path(),
      [](const std::string& mnt) { return every_case(mnt, mnt + "/state", false); }, refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

// Through ntfs-3g, which refuses to rename without replacing: every move of
// a merge takes the way without the flag.
TEST(Collision, OnNtfs) {
  ScratchDir store;  // on the local disk: a store on the volume would be open to all
  std::string refused;
  std::string got = on_ntfs(
      [&](const std::string& mnt) { return every_case(mnt, store.at("state"), true); }, refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace modprep_test
