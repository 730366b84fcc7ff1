// Whole-program tests: the lowercasing walk over a tree in a scratch directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "leftover.h"
#include "mount_namespace.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";

// Answers yes to the walk and no to the conversion, and expects the run to
// go to its end: with status 0 and nothing on standard error, or with status
// 1 after the warnings `err`.
void walk(const std::string& dir, const std::string& err = "") {
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir});
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, err.empty() ? 0 : 1);
}

// The warning line for `path`, which keeps its name as `lower_path` is taken.
std::string name_taken(const std::string& path, const std::string& lower_path) {
  return "modprep: " + shown(path) + ": not renamed: " + shown(lower_path) +
         " already exists; both keep their names\n";
}

// The warning line for a loop of `dir` ended at `path`, for `what`.
std::string warning(const std::string& path, const std::string& what, const std::string& dir) {
  return "modprep: " + shown(path) + ": " + what + "; the other names in " + shown(dir) +
         " were left as they are\n";
}

// The plain words for the folder `shown` that may not be read: the
// working directory, or one below it shown as its path.
std::string unreadable(const std::string& shown) {
  std::string head =
      shown.empty()
          ? "this folder cannot be opened: Permission denied, so nothing was lowercased"
          : shown + " cannot be opened: Permission denied, so the lowercasing stopped there";
  return says(head + "; make the folder readable for you and run modprep again");
}

// Answers yes to the walk and expects it to end the run with the plain
// words `plain` and the report `text`.
void walk_fails(const std::string& dir, const std::string& plain, const std::string& text) {
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir, .unprivileged = true});
  EXPECT_EQ(r.out, kQ1 + kPrompt) << "the conversion question is not asked";
  EXPECT_EQ(r.err, plain + report(text));
  EXPECT_EQ(r.status, 2);
}

// Case changes for the fixtures whose names are plain ASCII.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  return s;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return s;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void make_link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// Hands everything below `root` (not root itself) to the user an
// unprivileged run executes as, so that it may rename it. An ordinary user
// owns it already.
void give_to_runner(const std::string& root) {
  if (!tests_run_as_root()) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
}

// Lets the tests' own user list a directory whose mode kept the run out
// (it may be that directory's owner).
void open_to_owner(const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0700), 0) << path; }

TEST(Walk, LowersEveryNameButHiddenEntriesAndLinks) {
  ScratchDir dir, outside;
  write_file(outside.at("KEEP.TXT"), "outside");
  write_file(dir.at("README.TXT"), "readme");
  write_file(dir.at("baldur.ini"), "");
  write_file(dir.at("already"), "lower");
  make_dirs(dir.at("Data/Sub"));
  write_file(dir.at("Data/Sub/DEEP.BIN"), "deep");
  make_dirs(dir.at("Data/Empty"));
  make_dirs(dir.at("EMPTY"));
  make_dirs(dir.at("Data/.Cache/UPPER"));
  write_file(dir.at("Data/.Cache/UPPER/BIG"), "cache");
  make_dirs(dir.at(".Hidden/UPPER"));
  write_file(dir.at(".Hidden/UPPER/FILE.TXT"), "hidden");
  write_file(dir.at(".HIDDEN.TXT"), "hidden file");
  // ISO 8859-1: 0xC9 and 0xDE rise by 0x20, 0xD7 and 0xDF stay.
  write_file(dir.at("\xC9T\xC9.TXT"), "latin");
  write_file(dir.at("\xD7\xDF\xDE\xC0.Z"), "signs");
  // UTF-8 stays UTF-8: É (C3 89) becomes é (C3 A9), and é stays.
  make_dirs(dir.at("Caf\xC3\xA9"));
  write_file(dir.at("Caf\xC3\xA9/M\xC3\x89NU.TXT"), "utf8");
  ASSERT_EQ(mkfifo(dir.at("PIPE").c_str(), 0644), 0);
  make_link("Data", dir.at("LinkDir"));
  make_link("README.TXT", dir.at("Data/LinkFile"));
  make_link("NOWHERE", dir.at("Dangling"));
  make_link(outside.path(), dir.at("Data/Outside"));

  walk(dir.path());

  const std::vector<std::string> after = sorted({
      ".HIDDEN.TXT",
      ".Hidden/",
      ".Hidden/UPPER/",
      ".Hidden/UPPER/FILE.TXT",
      "Dangling -> NOWHERE",
      "LinkDir -> Data",
      "already",
      "baldur.ini",
      "caf\xC3\xA9/",
      "caf\xC3\xA9/m\xC3\xA9nu.txt",
      "data/",
      "data/.Cache/",
      "data/.Cache/UPPER/",
      "data/.Cache/UPPER/BIG",
      "data/LinkFile -> README.TXT",
      "data/Outside -> " + outside.path(),
      "data/empty/",
      "data/sub/",
      "data/sub/deep.bin",
      "empty/",
      "pipe",
      "readme.txt",
      "\xD7\xDF\xFE\xE0.z",
      "\xE9t\xE9.txt",
  });
  EXPECT_EQ(list_tree(dir.path()), after);
  EXPECT_EQ(read_file(dir.at("readme.txt")), "readme");
  EXPECT_EQ(read_file(dir.at("already")), "lower");
  EXPECT_EQ(read_file(dir.at("data/sub/deep.bin")), "deep");
  EXPECT_EQ(read_file(dir.at("caf\xC3\xA9/m\xC3\xA9nu.txt")), "utf8");
  EXPECT_EQ(list_tree(outside.path()), std::vector<std::string>{"KEEP.TXT"});
}

// An entry found under the temporary name is not this run's: whatever the
// listing's order, it is neither renamed nor entered, and one warning says
// what it is. In the working directory nothing else is renamed, since every
// move needs the name; below it the other entries are lowered as usual.
TEST(Walk, TemporaryNameLeftInAnyDirectoryStaysAsItIs) {
  ScratchDir dir;
  EXPECT_EQ(every_leftover_failure(dir.path()), "");
}

// Names that differ only in case, not both directories (two directories
// are merged: collision_test.cc): whichever the listing gives first, no
// rename replaces the other entry, and nothing stays under the temporary
// name, and the rest of their directory is lowered, whichever side of them
// the listing gives it. The fixtures hold only entries whose outcome is the
// same in every order: the upper-case one is never walked, the lower-case
// one holds lower-case names only.
TEST(Walk, NamesDifferingOnlyInCaseAreBothKept) {
  const struct {
    const char* label;
    std::vector<std::string> files;  // path below "Sub", content = path
    std::vector<std::string> dirs;
    std::vector<std::string> after;  // below "sub"
    std::string kept;                // the entry that kept its name
  } cases[] = {
      {"directory beside a file",
       {"Data/Inner/DEEP", "data"},
       {},
       {"Data/", "Data/Inner/", "Data/Inner/DEEP", "data"},
       "Data"},
      {"file beside a directory", {"Foo", "foo/keep"}, {}, {"Foo", "foo/", "foo/keep"}, "Foo"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const std::string& f : c.files) {
      make_dirs(std::filesystem::path(dir.at("Sub/" + f)).parent_path());
      write_file(dir.at("Sub/" + f), f);
    }
    for (const std::string& d : c.dirs) make_dirs(dir.at("Sub/" + d));
    make_dirs(dir.at("Other/INNER"));
    write_file(dir.at("baldur.ini"), "");
    for (const char* rest : {"Sub/AAA.TXT", "Sub/ZZZ/INNER.TXT"}) {
      make_dirs(std::filesystem::path(dir.at(rest)).parent_path());
      write_file(dir.at(rest), rest);
    }
    walk(dir.path(), name_taken("./sub/" + c.kept, "./sub/" + lower_ascii(c.kept)));
    std::vector<std::string> after = {"baldur.ini", "other/", "other/inner/", "sub/", "sub/aaa.txt",
                                      "sub/zzz/", "sub/zzz/inner.txt"};
    for (const std::string& a : c.after) after.push_back("sub/" + a);
    EXPECT_EQ(list_tree(dir.path()), sorted(after)) << c.label;
    for (const std::string& f : c.files) EXPECT_EQ(read_file(dir.at("sub/" + f)), f) << c.label;
  }
}

// The names of `paths` and of the directories on their way that hold a
// capital, counted once each.
int names_with_capitals(const std::vector<std::string>& paths) {
  std::set<std::string> found;
  for (const std::string& path : paths) {
    std::string prefix;
    std::istringstream parts(path);
    for (std::string name; std::getline(parts, name, '/');) {
      prefix += (prefix.empty() ? "" : "/") + name;
      if (name != lower_ascii(name)) found.insert(prefix);
    }
  }
  return static_cast<int>(found.size());
}

// Every way a directory's loop can end early gives one warning and status
// 1; the rest of that directory keeps its names. Other programs act at the
// moment the first listing has been read, through the preloaded library.
// The working directory holds no baldur.ini, whose place in its listing
// would decide which entry a loop ended there names: the yes is asked
// again.
TEST(Walk, EveryLoopEndedEarlyIsWarned) {
  const struct {
    const char* label;
    std::vector<std::string> files;  // paths, content = path
    std::string shim;                // behaviours of the preloaded library
    std::string at_first_end;        // shell command run then
    std::string err;
    std::vector<std::string> after;
    std::string read_only = "";      // a directory the run may not write
    int question_count = -1;         // the names the question counts, if not every capital
  } cases[] = {
      {"temporary name in the way",
       {"Sub/FILE.TXT"},
       "",
       "echo left over >" + kTmp,
       warning("./Sub",
               "not renamed: the temporary name " + kTmp +
                   " is taken in this directory by a file: " + kNoJournal,
               "."),
       {"Sub/", "Sub/FILE.TXT", kTmp}},
      {"entry gone before its status query",
       {"Sub/FILE.TXT"},
       "",
       "rm -r Sub",
       warning("./Sub", "cannot be read: No such file or directory", "."),
       {}},
      {"listing that cannot be read",
       {"Sub/FILE.TXT"},
       "readdir-eio",
       "",
       warning("./sub", "cannot be read to the end: Input/output error", "./sub"),
       {"sub/", "sub/FILE.TXT"}},
      // Moving a directory elsewhere takes write permission on it.
      {"directory the user may not write",
       {"Data/Locked/FILE.TXT", "Data/ZZZ.TXT"},
       "",
       "",
       warning("./data/Locked", "cannot be moved to " + kTmp + ": Permission denied", "./data"),
       {"data/", "data/Locked/", "data/Locked/FILE.TXT", "data/ZZZ.TXT"},
       "Data/Locked",
       1},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const std::string& f : c.files) {
      make_dirs(std::filesystem::path(dir.at(f)).parent_path());
      write_file(dir.at(f), f);
    }
    if (!c.read_only.empty()) {
      give_to_runner(dir.path());
      ASSERT_EQ(chmod(dir.at(c.read_only).c_str(), 0555), 0);
    }
    // Preloaded only where needed: an unprivileged run may not reach the
    // library in the build tree.
    std::vector<std::string> env;
    if (!c.shim.empty() || !c.at_first_end.empty()) env = hostile_system(c.shim);
    if (!c.at_first_end.empty()) env.push_back("MODPREP_SHIM_AT_FIRST_END=" + c.at_first_end);
    RunResult r = run_modprep({.stdin_bytes = "y\ny\nn\n",
                               .cwd = dir.path(),
                               .unprivileged = !c.read_only.empty(),
                               .env = env});
    int count = c.question_count >= 0 ? c.question_count : names_with_capitals(c.files);
    std::string names = "the " + std::to_string(count) + (count == 1 ? " name" : " names");
    EXPECT_EQ(r.out,
              kQ1 + kPrompt + no_settings_question(dir.path(), names) + kPrompt + kQ2 + kPrompt)
        << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(list_tree(dir.path()), sorted(c.after)) << c.label;
  }
}

// Names that differ only in case and hold a line feed and other control
// bytes: the warning stays one line, with the bytes escaped, so that no line
// on standard error can pass for a report.
TEST(Walk, WarningsAboutNamesWithControlBytesAreOneLine) {
  ScratchDir dir;
  const std::string upper = "X\nFatal error: exception End_of_file\x1b[2K\x7f";
  const std::string lower = "x\nfatal error: exception end_of_file\x1b[2k\x7f";
  make_dirs(dir.at(upper + "/INNER"));
  write_file(dir.at(lower), "file");
  write_file(dir.at("baldur.ini"), "");
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "modprep: X\\nFatal error: exception End_of_file\\033[2K\\177: not renamed: "
            "x\\nfatal error: exception end_of_file\\033[2k\\177 already exists; both keep "
            "their names\n");
  EXPECT_EQ(list_tree(dir.path()),
            sorted({upper + "/", upper + "/INNER/", lower, "baldur.ini"}));
}

// An entry left under the temporary name, beside one under its lower-case
// name, blocks every move in the working directory: whichever entry the
// listing gives first, the loop ends there, replacing nothing.
TEST(Walk, EntryUnderTheTemporaryNameIsNeverReplaced) {
  ScratchDir dir;
  write_file(dir.at(kTmp), "left over");
  write_file(dir.at("tmp_this_is_a_very_tmp_name"), "lower");
  write_file(dir.at("A.TXT"), "a");
  write_file(dir.at("baldur.ini"), "");
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  const std::string taken = "not renamed: the temporary name " + kTmp +
                            " is taken in this directory by a file: " + kNoJournal;
  const std::string warnings[] = {
      warning("./" + kTmp, "a file is under the temporary name, and stays as it is: " + kNoJournal,
              "."),
      warning("./tmp_this_is_a_very_tmp_name", taken, "."),
      warning("./A.TXT", taken, "."),
      warning("./baldur.ini", taken, "."),
  };
  EXPECT_NE(std::find(std::begin(warnings), std::end(warnings), r.err), std::end(warnings))
      << r.err;
  EXPECT_EQ(list_tree(dir.path()),
            sorted({kTmp, "A.TXT", "baldur.ini", "tmp_this_is_a_very_tmp_name"}));
  EXPECT_EQ(read_file(dir.at(kTmp)), "left over");
  EXPECT_EQ(read_file(dir.at("tmp_this_is_a_very_tmp_name")), "lower");
  EXPECT_EQ(read_file(dir.at("A.TXT")), "a");
}

// The unreadable directory gets its lower-case name in its parent's loop;
// at its own turn its listing fails and the report names its lower-cased
// path, a quote or a line feed in it written raw; the plain words before it
// show the line feed escaped.
TEST(Walk, UnreadableSubdirectoryEndsTheRun) {
  for (const auto& [locked, shown] :
       {std::pair<std::string, std::string>{"Locked", "locked"}, {"Lo\"CK\nED", "lo\"ck\\ned"}}) {
    ScratchDir dir;
    const std::string lowered = lower_ascii(locked);
    make_dirs(dir.at("Top/" + locked));
    write_file(dir.at("Top/" + locked + "/INNER.TXT"), "inner");
    write_file(dir.at("Top/NOTE.TXT"), "note");
    write_file(dir.at("baldur.ini"), "");
    give_to_runner(dir.path());
    ASSERT_EQ(chmod(dir.at("Top/" + locked).c_str(), 0300), 0);
    walk_fails(dir.path(), unreadable("./top/" + shown),
               "Unix.Unix_error(1, \"opendir\", \"./top/" + lowered + "\")");
    open_to_owner(dir.at("top/" + lowered));
    EXPECT_EQ(list_tree(dir.path()), sorted({"baldur.ini", "top/", "top/" + lowered + "/",
                                             "top/" + lowered + "/INNER.TXT", "top/note.txt"}));
  }
}

TEST(Walk, UnreadableWorkingDirectoryEndsTheRun) {
  ScratchDir dir;
  make_dirs(dir.at("Work/SUB"));
  write_file(dir.at("Work/FILE.TXT"), "x");
  ASSERT_EQ(chmod(dir.at("Work").c_str(), 0311), 0);
  walk_fails(dir.at("Work"), unreadable(""), "Unix.Unix_error(1, \"opendir\", \".\")");
  open_to_owner(dir.at("Work"));
  EXPECT_EQ(list_tree(dir.path()), sorted({"Work/", "Work/FILE.TXT", "Work/SUB/"}));
}

TEST(Walk, LongReportIsCutAt255Bytes) {
  ScratchDir dir;
  std::string upper = ".", lower = ".";
  for (int level = 0; level < 12; ++level) {
    std::string name = "LEVEL_" + std::to_string(level) + "_OF_A_DEEP_TREE";
    upper += "/" + name;
    std::string lowered = "level_" + std::to_string(level) + "_of_a_deep_tree";
    lower += "/" + lowered;
  }
  make_dirs(dir.at(upper));
  write_file(dir.at(upper + "/INNER"), "inner");
  write_file(dir.at("baldur.ini"), "");
  give_to_runner(dir.path());
  ASSERT_EQ(chmod(dir.at(upper).c_str(), 0300), 0);
  std::string text = "Unix.Unix_error(1, \"opendir\", \"" + lower + "\")";
  ASSERT_GT(text.size(), 255u);
  // The plain words are not cut.
  walk_fails(dir.path(), unreadable(lower), text.substr(0, 255));
  EXPECT_EQ(read_file(dir.at(lower + "/INNER")), "inner");
}

// Entry paths of up to 4095 bytes are handled; a longer one ends the loop of
// its directory, as a status query by that path fails. The tree is built
// and checked through descriptors, since its paths pass the system limit.
TEST(Walk, EntryPathsPastTheSystemLimitKeepTheirNames) {
  ScratchDir dir;
  const std::string level(200, 'x'), p1 = "p1" + std::string(98, 'x'), p2 = "p2" + p1.substr(2);
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<int> fds = {fd};
  std::string deep_path = ".";
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(mkdirat(fds.back(), level.c_str(), 0755), 0);
    fds.push_back(openat(fds.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
    deep_path += "/" + level;
  }
  int deep = fds.back();
  const std::size_t path_size = deep_path.size() + 1 + p1.size();
  // "./x.../p1x.../" then a name: 4095 bytes in p1, 4096 in p2.
  const std::string fits(4095 - path_size - 1, 'E'), too_long(fits.size() + 1, 'E');
  const struct {
    const std::string& sub;
    const std::string& file;
    std::string after;
  } cases[] = {{p1, fits, lower_ascii(fits)}, {p2, too_long, too_long}};
  for (const auto& c : cases) {
    ASSERT_EQ(mkdirat(deep, c.sub.c_str(), 0755), 0);
    int sub = openat(deep, c.sub.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    int file = openat(sub, c.file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);
    close(sub);
  }

  const std::string p2_path = deep_path + "/" + p2;
  write_file(dir.at("baldur.ini"), "");
  walk(dir.path(), warning(p2_path + "/" + too_long,
                           "cannot be read: File name too long", p2_path));

  for (const auto& c : cases) {
    int sub = openat(deep, c.sub.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sub, 0);
    struct stat st;
    EXPECT_EQ(fstatat(sub, c.after.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << c.file.size();
    close(sub);
    // Shorten the paths, so that the scratch directory can be removed.
    renameat(deep, c.sub.c_str(), fds.front(), c.sub.substr(0, 2).c_str());
  }
  for (int f : fds) close(f);
}

// Each entry is handled once, also on a file system that reports renamed
// entries again while their listing is read (ext4 does so for a listing
// that takes several reads): two renames per renamed entry, as strace
// counts them. On another file system the test could not fail, so it runs
// on an ext4 volume of its own (root), or in the scratch directory when
// that is on ext4.
TEST(Walk, EveryEntryIsRenamedExactlyTwice) {
  constexpr int kFiles = 3000;
  auto count_renames = [](const std::string& top) {
    make_dirs(top + "/Mods/SubDir_A/Inner");
    write_file(top + "/baldur.ini", "");
    for (int i = 0; i < kFiles; ++i)
      write_file(top + "/Mods/Some_Mod_File_Number_" + std::to_string(i) + ".DAT", "");
    ScratchDir trace;
    const std::string counts = trace.at("counts");
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = top,
                               // The leak checker cannot work under a tracer.
                               .env = {asan_options("detect_leaks=0")},
                               .wrapper = {"strace", "-f", "-c", "-U", "calls,name", "-e",
                                           "trace=rename,renameat,renameat2", "-o", counts}});
    if (r.status == 124)
      return std::string("strace could not be started: it comes with the package strace");
    if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.err;
    // Lines "<calls> <name>" between the rulers, then the total.
    long renames = 0;
    std::istringstream table(read_file(counts));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      long calls;
      std::string name;
      if (fields >> calls >> name && name != "total") renames += calls;
    }
    return "renames " + std::to_string(renames) + ", entries " +
           std::to_string(list_tree(top).size());
  };
  ScratchDir dir;
  std::string refused, got;
  struct statfs fs;
  ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
  if (tests_run_as_root())
    got = on_fresh_file_system(
        "ext4", dir.path(), [&](const std::string& mnt) { return count_renames(mnt + "/top"); },
        refused);
  else if (fs.f_type == 0xEF53)
    got = count_renames(dir.at("top"));
  else
    refused =
        "needs ext4, which reports renamed entries again in a listing: the scratch "
        "directory is on another file system, and only root can mount one";
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "renames " + std::to_string(2 * (kFiles + 4)) + ", entries " +
                     std::to_string(kFiles + 4));
}

// What a walk killed two levels down left under its temporary name, in every
// listing order of the name sets: a walk from the top puts it right, with
// one warning, and lowers the tree as an unkilled walk does.
TEST(Walk, LeftoverOfAKilledWalkBelowIsPutRight) {
  ScratchDir dir, state;
  EXPECT_EQ(every_dead_walk_leftover_failure(dir.path(), state.path()), "");
}

// The same on tmpfs.
TEST(Walk, LeftoverOfAKilledWalkBelowIsPutRightOnTmpfs) {
  ScratchDir dir, state;
  std::string refused;
  std::string got = on_fresh_file_system(
      "tmpfs", dir.path(),
      [&](const std::string& mnt) { return every_dead_walk_leftover_failure(mnt, state.path()); },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

// An entry left under the temporary name on tmpfs, whose listings come in
// another order than ext4's.
TEST(Walk, TemporaryNameLeftOnTmpfsStaysAsItIs) {
  ScratchDir dir;
  std::string refused;
  std::string got = on_fresh_file_system(
      "tmpfs", dir.path(),
      [](const std::string& mnt) { return every_leftover_failure(mnt); },
      refused);
  if (!refused.empty()) GTEST_SKIP() << refused;
  EXPECT_EQ(got, "");
}

// When the entry can be moved neither on nor back, the run ends with a
// report that names the temporary name, where the entry then lies. In a
// sticky working directory the unprivileged user may move its own entries
// out of it but not root's file, which the walk of "sub" brought in.
TEST(Walk, EntryStrandedUnderTheTemporaryNameIsReported) {
  // An ordinary user cannot make a file that belongs to someone else, and
  // may move its own entries out of any sticky directory.
  if (!tests_run_as_root())
    GTEST_SKIP() << "needs root: the stranded file must belong to a user other than the one "
                    "that runs modprep, and only root can give a file to another user";
  ScratchDir dir;
  make_dirs(dir.at("Work/Sub"));
  ASSERT_EQ(lchown(dir.at("Work/Sub").c_str(), kNobody, kNobody), 0);
  write_file(dir.at("Work/Sub/Foo"), "root's file");
  write_file(dir.at("Work/baldur.ini"), "");
  ASSERT_EQ(lchown(dir.at("Work/baldur.ini").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir.at("Work").c_str(), 01777), 0);
  RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.at("Work"), .unprivileged = true});
  EXPECT_EQ(r.out, kQ1 + kPrompt) << "the conversion question is not asked";
  EXPECT_EQ(r.err, "modprep: sub/Foo: left in this directory as " + kTmp +
                       " (the move back failed: Operation not permitted); put it back with: mv "
                       "-n -T " +
                       kTmp + " sub/Foo\n" + stranded_words("is") +
                       report("Unix.Unix_error(30, \"rename\", \"" + kTmp + "\")"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(list_tree(dir.at("Work")), sorted({kTmp, "baldur.ini", "sub/"}));
  EXPECT_EQ(read_file(dir.at("Work/" + kTmp)), "root's file");
  // The command the warning gives puts it back.
  ASSERT_EQ(std::system(("cd '" + dir.at("Work") + "' && mv -n -T " + kTmp + " ./sub/Foo").c_str()),
            0);
  EXPECT_EQ(list_tree(dir.at("Work")), sorted({"baldur.ini", "sub/", "sub/Foo"}));
}

// A walk ended by a signal leaves every entry under its own name or its
// lower-case one, never under the temporary name. The signal is sent once
// the walk has visibly begun, with thousands of entries still ahead; where
// in an entry's move it lands is chance, so each signal is tried thrice.
// The directory holds no baldur.ini, so the yes is asked again.
TEST(Walk, SignalNeverLeavesAnEntryUnderTheTemporaryName) {
  for (int sig : {SIGINT, SIGINT, SIGINT, SIGTERM, SIGTERM, SIGTERM}) {
    ScratchDir dir;
    std::vector<std::string> expected;
    for (int d = 0; d < 30; ++d) {
      std::string sub = "DIR" + std::to_string(d);
      make_dirs(dir.at(sub));
      for (int f = 0; f < 100; ++f) {
        std::string file = sub + "/FILE" + std::to_string(f);
        write_file(dir.at(file), file);
        expected.push_back(file);
      }
      expected.push_back(sub + "/");
    }
    RunResult r = run_modprep({
        .stdin_bytes = "y\ny\nn\n",
        .cwd = dir.path(),
        .while_running =
            [&](pid_t pid) {
              // Wait for the first directory of the top level to be lowered.
              for (;;) {
                bool begun = false;
                for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                  if (e.path().filename().string().rfind("dir", 0) == 0) begun = true;
                if (begun) break;
                siginfo_t info{};
                waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
                if (info.si_pid == pid) return;  // ended early; the checks below tell
              }
              kill(pid, sig);
            },
    });
    EXPECT_EQ(r.status, 128 + sig);
    std::vector<std::string> found;
    for (std::string path : list_tree(dir.path())) {
      if (path.back() != '/') {
        EXPECT_EQ(read_file(dir.at(path)), upper_ascii(path));
      }
      found.push_back(upper_ascii(path));
    }
    EXPECT_EQ(sorted(found), sorted(expected)) << "signal " << sig;
  }
}

}  // namespace
}  // namespace modprep_test
