// Whole-program tests on a system that behaves as some real ones do: a
// directory swapped for a link while the walk runs, a kernel without
// renameat2 or openat2, a file that takes no bytes, a standard error that
// takes one byte at a time, no memory left while the report is made. The
// behaviours come from a library preloaded into modprep (shim/).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// Kills the child if it runs for more than ten seconds: a hang fails the
// test instead of stopping the suite.
void kill_after_ten_seconds(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
}

// A directory that something moved away after its rename, before its
// listing is opened: gone, replaced by a file, or replaced by a link, which
// is never followed. One warning names it, the walk goes on and the
// conversion question is asked; nothing outside the working directory
// changes. With openat2 a link is refused as such (ELOOP); without it
// (unknown to the kernel, or refused by a filter of the calls), component
// by component, as no directory (ENOTDIR).
TEST(HostileSystem, DirectoryMovedAwayBeforeItsWalkIsWarnedAbout) {
  const std::string warning =
      "modprep: ./sub: not entered: another run or program moved it away after this run renamed "
      "it: ";
  const struct {
    std::string shim;
    std::string at_close;  // a shell command run when the first listing is closed
    int err;
    std::vector<std::string> after;  // beside sub.aside/INNER.TXT
  } cases[] = {
      {"", "", ELOOP, {"sub -> OUTSIDE"}},
      {"openat2-enosys", "", ENOTDIR, {"sub -> OUTSIDE"}},
      {"openat2-eperm", "", ENOTDIR, {"sub -> OUTSIDE"}},
      {"", "mv sub sub.aside", ENOENT, {}},
      {"openat2-enosys", "mv sub sub.aside", ENOENT, {}},
      {"", "mv sub sub.aside && echo file >sub", ENOTDIR, {"sub"}},
      {"openat2-enosys", "mv sub sub.aside && echo file >sub", ENOTDIR, {"sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shim + " " + c.at_close);
    ScratchDir dir, outside;
    make_dirs(dir.at("Sub"));
    write_file(dir.at("Sub/INNER.TXT"), "inner");
    write_file(dir.at("TOP.TXT"), "top");
    write_file(outside.at("KEEP.TXT"), "keep");
    std::vector<std::string> env = hostile_system(c.shim);
    if (c.at_close.empty())
      env.push_back("MODPREP_SHIM_SWAP=./sub:" + outside.path());
    else
      env.push_back("MODPREP_SHIM_AT=closed:1:" + c.at_close);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
    EXPECT_EQ(r.err, warning + std::strerror(c.err) + "; nothing below it was renamed\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_tree(outside.path()), std::vector<std::string>{"KEEP.TXT"});
    std::vector<std::string> after = {"sub.aside/", "sub.aside/INNER.TXT", "top.txt"};
    for (const std::string& a : c.after)
      after.push_back(a == "sub -> OUTSIDE" ? "sub -> " + outside.path() : a);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(list_tree(dir.path()), after);
  }
}

// A listing that gives a name twice, as a mount that ignores case does for
// names that differ only in case: that name is neither renamed nor entered,
// one warning says why, and the other entries are walked as usual. A hidden
// one is left alone as ever, without a word.
TEST(HostileSystem, NameGivenTwiceIsNeitherRenamedNorEntered) {
  const std::string why = " times (names that differ only in case, on a mount that ignores case)\n";
  const struct {
    std::string twice;
    std::string err;
    std::vector<std::string> after;
  } cases[] = {
      {"Data",
       "modprep: ./Data: not renamed nor entered: the listing of . gives this name 2" + why,
       {"Data/", "Data/UPPER.TXT", "file.txt", "other/", "other/inner.txt"}},
      {"FILE.TXT",
       "modprep: ./FILE.TXT: not renamed nor entered: the listing of . gives this name 2" + why,
       {"FILE.TXT", "data/", "data/upper.txt", "other/", "other/inner.txt"}},
      {"INNER.TXT",
       "modprep: ./other/INNER.TXT: not renamed nor entered: the listing of ./other gives this "
       "name 2" + why,
       {"data/", "data/upper.txt", "file.txt", "other/", "other/INNER.TXT"}},
      {".Hidden", "", {"data/", "data/upper.txt", "file.txt", "other/", "other/inner.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twice);
    ScratchDir dir;
    write_file(dir.at("FILE.TXT"), "file");
    make_dirs(dir.at("Data"));
    write_file(dir.at("Data/UPPER.TXT"), "upper");
    make_dirs(dir.at("Other"));
    write_file(dir.at("Other/INNER.TXT"), "inner");
    make_dirs(dir.at(".Hidden/SUB"));
    std::vector<std::string> env = hostile_system("");
    env.push_back("MODPREP_SHIM_TWICE=" + c.twice);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    std::vector<std::string> after = c.after;
    after.insert(after.end(), {".Hidden/", ".Hidden/SUB/"});
    std::sort(after.begin(), after.end());
    EXPECT_EQ(list_tree(dir.path()), after);
  }
}

// Where renameat2 or its RENAME_NOREPLACE is refused (an old kernel, FUSE
// and network file systems, a filter of the calls), with or without hard
// links: the same result as with the flag, a taken name kept and warned
// about.
TEST(HostileSystem, KernelWithoutRenameat2) {
  for (const char* shim :
       {"renameat2-enosys", "renameat2-einval", "renameat2-eperm", "renameat2-einval,no-links"}) {
    SCOPED_TRACE(shim);
    ScratchDir dir;
    make_dirs(dir.at("Data/Inner"));
    write_file(dir.at("Data/Inner/FILE.TXT"), "file");
    write_file(dir.at("Data/Inner/file.txt"), "lower");
    write_file(dir.at("TOP.TXT"), "top");
    RunResult r =
        run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = hostile_system(shim)});
    EXPECT_EQ(r.err,
              "modprep: ./data/inner/FILE.TXT: not renamed: ./data/inner/file.txt already exists; "
              "the rest of ./data/inner keeps its names\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{"data/", "data/inner/", "data/inner/FILE.TXT",
                                        "data/inner/file.txt", "top.txt"}));
    EXPECT_EQ(read_file(dir.at("data/inner/FILE.TXT")), "file");
    EXPECT_EQ(read_file(dir.at("data/inner/file.txt")), "lower");
  }
}

// A program that puts an entry under the lower-case name in the moment the
// walk found it free: a file never replaces it, a directory replaces only an
// empty directory, and nothing is lost.
TEST(HostileSystem, RaceIntoTheFreeNameReplacesNothing) {
  const struct {
    const char* entry;  // "FILE.TXT" or "Sub" (holding FILE.TXT)
    const char* race;
    std::string err;
    std::vector<std::string> after;
  } cases[] = {
      {"FILE.TXT",
       "file",
       "modprep: ./FILE.TXT: not renamed: ./file.txt already exists; the rest of . keeps its "
       "names\n",
       {"FILE.TXT", "file.txt"}},
      {"Sub",
       "file",
       "modprep: ./Sub: cannot be renamed to ./sub: Not a directory; the rest of . keeps its "
       "names\n",
       {"Sub/", "Sub/FILE.TXT", "sub"}},
      {"Sub",
       "fulldir",
       "modprep: ./Sub: cannot be renamed to ./sub: Directory not empty; the rest of . keeps its "
       "names\n",
       {"Sub/", "Sub/FILE.TXT", "sub/", "sub/inside"}},
      {"Sub", "dir", "", {"sub/", "sub/file.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " against " + c.race);
    ScratchDir dir;
    std::string entry = c.entry;
    if (entry == "Sub") {
      make_dirs(dir.at("Sub"));
      write_file(dir.at("Sub/FILE.TXT"), "mine");
    } else {
      write_file(dir.at(entry), "mine");
    }
    std::vector<std::string> env = hostile_system("renameat2-einval");
    env.push_back(std::string("MODPREP_SHIM_RACE=") + c.race);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(list_tree(dir.path()), c.after);
    if (entry == "FILE.TXT") {
      EXPECT_EQ(read_file(dir.at("FILE.TXT")), "mine");
      EXPECT_EQ(read_file(dir.at("file.txt")), "racer");
    } else if (c.err.empty()) {
      EXPECT_EQ(read_file(dir.at("sub/file.txt")), "mine");
    }
  }
}

// An entry that can leave the temporary name neither for its lower-case
// name nor for its own is reported there, and the run ends; the code is
// that of the move back. A warning before the report names the entry and
// the command that puts it back. Any user can run this; the same with real
// permissions needs root (Walk.EntryStrandedUnderTheTemporaryNameIsReported).
TEST(HostileSystem, EntryStuckUnderTheTemporaryNameIsReported) {
  for (const char* shim : {"tmp-stuck", "tmp-stuck,renameat2-einval"}) {
    SCOPED_TRACE(shim);
    ScratchDir dir;
    write_file(dir.at("It's A FILE"), "foo");
    std::vector<std::string> env = hostile_system(shim);
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.out, kQ1 + kPrompt);
    EXPECT_EQ(r.err,
              "modprep: ./It's A FILE: left in the working directory as "
              "TMP_THIS_IS_A_VERY_TMP_NAME (the move back failed: Operation not permitted); put "
              "it back with: mv -n TMP_THIS_IS_A_VERY_TMP_NAME './It'\\''s A FILE'\n" +
                  report("Unix.Unix_error(30, \"rename\", \"TMP_THIS_IS_A_VERY_TMP_NAME\")"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"TMP_THIS_IS_A_VERY_TMP_NAME"});
    EXPECT_EQ(read_file(dir.at("TMP_THIS_IS_A_VERY_TMP_NAME")), "foo");
    // The command as the warning gives it.
    std::string command = r.err.substr(r.err.find("mv -n"));
    command = command.substr(0, command.find('\n'));
    ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + command).c_str()), 0) << command;
    EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"It's A FILE"});
  }
}

// A drive map with C: on /drive_c, below a fresh HOME, and one path to convert.
void make_conversion(const ScratchDir& home, const ScratchDir& dir) {
  make_dirs(home.at(".wine/dosdevices"));
  ASSERT_EQ(symlink("/drive_c", home.at(".wine/dosdevices/c:").c_str()), 0);
  write_file(dir.at("baldur.ini"), "CD1:=C:\\Games\\\n");
}

TEST(HostileSystem, WriteThatTakesNothingIsAFailureNotALoop) {
  ScratchDir home, dir;
  make_conversion(home, dir);
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                             .cwd = dir.path(),
                             .home = home.path(),
                             .env = hostile_system("write-nothing"),
                             .while_running = kill_after_ten_seconds});
  EXPECT_EQ(r.err, report("Sys_error(\"Input/output error\")"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(dir.at("linux.ini")), "");
}

// The warnings and the report come out whole on a standard error that takes
// one byte a write.
TEST(HostileSystem, StandardErrorTakingOneByteAtATimeGetsWholeLines) {
  ScratchDir home, dir;
  make_dirs(home.at(".wine/dosdevices"));
  write_file(dir.at("Foo"), "upper");
  write_file(dir.at("foo"), "lower");
  RunResult r = run_modprep({.stdin_bytes = "y\ny\n",
                             .cwd = dir.path(),
                             .home = home.path(),
                             .env = hostile_system("stderr-by-byte"),
                             .while_running = kill_after_ten_seconds});
  EXPECT_EQ(r.err,
            "modprep: ./Foo: not renamed: ./foo already exists; the rest of . keeps its names\n" +
                report("Sys_error(\"baldur.ini: No such file or directory\")"));
  EXPECT_EQ(r.status, 2);
}

TEST(HostileSystem, NoMemoryWhileTheReportIsMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the C library's own allocator, which the sanitizers replace";
#endif
  ScratchDir home, dir;
  make_conversion(home, dir);
  RunResult r = run_modprep({.stdin_bytes = "n\ny\n",
                             .cwd = dir.path(),
                             .home = home.path(),
                             .env = hostile_system("no-memory")});
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, report("Out_of_memory"));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace modprep_test
