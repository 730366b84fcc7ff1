// Whole-program tests on a system that behaves as some real ones do: a
// directory swapped for a link while the walk runs, a kernel without
// renameat2 or openat2, a file that takes no bytes, a standard error that
// takes one byte at a time, no memory left while the report is made. The
// behaviours come from a library preloaded into modprep (shim/).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// A directory replaced by a link after its rename, before its listing is
// opened, is not followed: the run ends with the report for the listing,
// and nothing outside the working directory changes. With openat2 the open
// is refused as a link (ELOOP, code 66); without it, component by component,
// as no directory (ENOTDIR, code 26).
TEST(HostileSystem, DirectorySwappedForALinkIsNotFollowed) {
  const struct {
    std::string shim;
    std::string code;
  } cases[] = {{"", "66"}, {"openat2-enosys", "26"}};
  for (const auto& [shim, code] : cases) {
    ScratchDir dir, outside;
    make_dirs(dir.at("Sub"));
    write_file(dir.at("Sub/INNER.TXT"), "inner");
    write_file(outside.at("KEEP.TXT"), "keep");
    std::vector<std::string> env = hostile_system(shim);
    env.push_back("MODPREP_SHIM_SWAP=./sub:" + outside.path());
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env});
    EXPECT_EQ(r.err, report("Unix.Unix_error(" + code + ", \"opendir\", \"./sub\")")) << shim;
    EXPECT_EQ(r.status, 2) << shim;
    EXPECT_EQ(list_tree(outside.path()), std::vector<std::string>{"KEEP.TXT"}) << shim;
    EXPECT_EQ(list_tree(dir.path()),
              (std::vector<std::string>{"sub -> " + outside.path(), "sub.aside/",
                                        "sub.aside/INNER.TXT"}))
        << shim;
  }
}

// Where renameat2 is unknown, the walk looks before it renames: the same
// result as with the flag, a taken name kept and warned about.
TEST(HostileSystem, KernelWithoutRenameat2) {
  ScratchDir dir;
  make_dirs(dir.at("Data/Inner"));
  write_file(dir.at("Data/Inner/FILE.TXT"), "file");
  write_file(dir.at("Data/Inner/file.txt"), "lower");
  write_file(dir.at("TOP.TXT"), "top");
  RunResult r =
      run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = hostile_system("renameat2-enosys")});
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

// An entry that can leave the temporary name neither for its lower-case
// name nor for its own is reported there, and the run ends; the code is
// that of the move back. Any user can run this; the same with real
// permissions needs root (Walk.EntryStrandedUnderTheTemporaryNameIsReported).
TEST(HostileSystem, EntryStuckUnderTheTemporaryNameIsReported) {
  ScratchDir dir;
  write_file(dir.at("FOO"), "foo");
  RunResult r =
      run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = hostile_system("tmp-stuck")});
  EXPECT_EQ(r.out, kQ1 + kPrompt);
  EXPECT_EQ(r.err, report("Unix.Unix_error(30, \"rename\", \"TMP_THIS_IS_A_VERY_TMP_NAME\")"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"TMP_THIS_IS_A_VERY_TMP_NAME"});
  EXPECT_EQ(read_file(dir.at("TMP_THIS_IS_A_VERY_TMP_NAME")), "foo");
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
