// Whole-program tests under faults: interrupts during the walk, a mount point
// inside the tree (an entry that cannot be moved to the working directory),
// "linux.ini" on a full file system, and lines of 64 MiB in "baldur.ini" and
// on standard input.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "mount_namespace.h"
#include "paths_not_on_disk.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kTmp = "TMP_THIS_IS_A_VERY_TMP_NAME";

// Every regular file below `dir`, as content -> number of files holding it,
// and the number of entries of every kind.
void census(const std::string& dir, std::map<std::string, int>& contents, int& entries) {
  for (const std::string& name : list_names(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    ++entries;
    if (S_ISDIR(st.st_mode))
      census(path, contents, entries);
    else if (S_ISREG(st.st_mode))
      ++contents[read_file(path)];
  }
}

// Sends interrupts at random moments of walks with the environment `env`
// and checks that none loses an entry or leaves one under the temporary name.
void interrupts_lose_nothing(const std::vector<std::string>& env) {
  constexpr int kInterrupts = 50;
  ScratchDir dir;
  write_file(dir.at("baldur.ini"), "settings\n");
  std::map<std::string, int> files = {{"settings\n", 1}};
  int entries = 1;
  for (int d = 0; d < 40; ++d) {
    std::string sub = dir.at("Dir" + std::to_string(d) + (d % 2 ? "/NESTED" : ""));
    make_dirs(sub);
    entries += d % 2 ? 2 : 1;
    for (int f = 0; f < 50; ++f) {
      std::string content = "file " + std::to_string(d) + "/" + std::to_string(f) + "\n";
      write_file(sub + "/File" + std::to_string(f) + ".TXT", content);
      ++files[content];
      ++entries;
    }
  }

  // The first run lowercases the tree; the runs after it move every entry
  // through the temporary name and back to the same name.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path(), .env = env}).status, 0);
  long whole_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const std::vector<std::string> paths = list_tree(dir.path());

  // Each interrupt is sent once the walk has moved an entry picked at random
  // (its change time moved, or it is away under the temporary name), so that
  // the interrupts fall all over the walk however fast the machine runs it,
  // and then up to 200 us later, a few entries' time, so that they fall at
  // any point of an entry's moves.
  std::uint32_t x = 12345;
  // Runs that the interrupt ended during the walk: the first question was
  // answered and the second not yet asked.
  int interrupted = 0, during_walk = 0, lost = 0;
  for (int i = 0; i < kInterrupts; ++i) {
    x = x * 1103515245u + 12345u;
    const std::string after = paths[(x >> 8) % paths.size()];
    const std::string target = dir.at(after);
    const std::chrono::microseconds lag((x >> 4) % 200);
    struct stat before;
    ASSERT_EQ(stat(target.c_str(), &before), 0) << target;
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = dir.path(),
                               .env = env,
                               .while_running = [&](pid_t pid) {
                                 auto ended = [pid] {
                                   siginfo_t info{};
                                   waitid(P_PID, static_cast<id_t>(pid), &info,
                                          WEXITED | WNOHANG | WNOWAIT);
                                   return info.si_pid == pid;
                                 };
                                 struct stat now;
                                 while (stat(target.c_str(), &now) == 0 &&
                                        now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                        now.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
                                   if (ended()) return;  // ended first; counted below
                                 auto until = std::chrono::steady_clock::now() + lag;
                                 while (std::chrono::steady_clock::now() < until)
                                   if (ended()) return;
                                 kill(pid, SIGINT);  // harmless after the end: not reaped yet
                               }});
    if (r.status == 128 + SIGINT) {
      ++interrupted;
      if (r.out == kQ1 + kPrompt) ++during_walk;
    } else {
      EXPECT_EQ(r.status, 0) << "interrupt " << i;
    }
    struct stat st;
    EXPECT_NE(lstat(dir.at(kTmp).c_str(), &st), 0)
        << "an entry left under the temporary name by interrupt " << i << " after the move of "
        << after;
    std::map<std::string, int> now;
    int now_entries = 0;
    census(dir.path(), now, now_entries);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(now, files) << "interrupt " << i << " after the move of " << after;
    EXPECT_EQ(now_entries, entries) << "interrupt " << i << " after the move of " << after;
    lost += std::max(0, entries - now_entries);
  }
  std::cout << "interrupts: " << kInterrupts << " sent over a walk of " << entries
            << " entries lasting " << whole_us << " us, " << interrupted
            << " ended the run early, " << during_walk << " of them during the walk, " << lost
            << " entries lost\n";
  // Only an interrupt after one of the last entries can come too late: if
  // few landed during the walk, the checks above tested little or nothing.
  EXPECT_GE(during_walk, kInterrupts / 2);
}

TEST(Faults, InterruptsDuringTheWalkLoseNothing) { interrupts_lose_nothing({}); }

// The same with the read-ahead reading beside the walk: its listing reads
// are slowed, as on a disk, so that its probe starts it.
TEST(Faults, InterruptsDuringTheWalkWithTheReadAheadLoseNothing) {
  interrupts_lose_nothing(hostile_system("readahead-slow"));
}

// Why a test that mounts was skipped: what it needs, and what refused it.
std::string mount_needed(const std::string& what, const std::string& refused) {
  return "needs " + what +
         ", mounted in a mount namespace of its own, which takes root (CAP_SYS_ADMIN); "
         "refused here: " + refused;
}

void mount_tmpfs(const std::string& at, const char* options) {
  if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0)
    throw MountRefused("mounting a tmpfs at " + at + ": " + std::strerror(errno));
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(Faults, AMountPointEndsItsDirectorysLoopWithAWarning) {
  ScratchDir dir;
  make_dirs(dir.at("Sub/MNT"));
  make_dirs(dir.at("Sub/DEEP"));
  write_file(dir.at("Sub/DEEP/FILE.TXT"), "deep");
  write_file(dir.at("TOP.TXT"), "top");
  write_file(dir.at("baldur.ini"), "");
  std::string refused;
  std::string got = in_private_mount_namespace(
      [&] {
        mount_tmpfs(dir.at("Sub/MNT"), "size=64k");
        write_file(dir.at("Sub/MNT/INNER.TXT"), "inner");
        RunResult r = run_modprep({.stdin_bytes = "y\nn\n", .cwd = dir.path()});
        return "status " + std::to_string(r.status) + "\nstderr " + r.err + "\n" +
               joined(list_tree(dir.path()));
      },
      refused);
  if (!refused.empty()) GTEST_SKIP() << mount_needed("a mount point in the tree", refused);
  // The mount point cannot be moved into the working directory: the loop of
  // its directory ends there, with a warning. DEEP was walked if it came first.
  const std::string warned =
      "status 1\nstderr modprep: sub/MNT: cannot be moved to " + kTmp +
      ": Device or resource busy; the other names in sub were left as they are\n\n";
  std::string walked = warned +
                       "baldur.ini\nsub/\nsub/MNT/\nsub/MNT/INNER.TXT\nsub/deep/\nsub/deep/"
                       "file.txt\ntop.txt\n";
  std::string not_reached = warned +
                            "baldur.ini\nsub/\nsub/DEEP/\nsub/DEEP/FILE.TXT\nsub/MNT/\nsub/MNT/"
                            "INNER.TXT\ntop.txt\n";
  EXPECT_TRUE(got == walked || got == not_reached) << got;
}

// A drive map with C: on /drive_c, below a fresh HOME.
void make_drive_c(const ScratchDir& home) {
  make_dirs(home.at(".wine/dosdevices"));
  ASSERT_EQ(symlink("/drive_c", home.at(".wine/dosdevices/c:").c_str()), 0);
}

TEST(Faults, FullFileSystemKeepsEveryWrittenLineWhole) {
  ScratchDir dir, home, outside;
  make_drive_c(home);
  // Each line of "linux.ini" is 100 bytes, so that the file system fills in
  // the middle of a line.
  std::string baldur, expected;
  for (int i = 0; i < 200; ++i) {
    char path[100];
    std::snprintf(path, sizeof path, "%03d", i);
    std::string tail = std::string(path) + std::string(100 - 14 - 3 - 1, 'x');
    baldur += "HD0:=C:\\" + tail + "\n";
    expected += "CD1:=/drive_c/" + tail + "\n";
  }
  ASSERT_EQ(expected.size(), 200u * 100u);
  write_file(outside.at("baldur.ini"), baldur);
  make_dirs(dir.at("game"));
  std::string refused;
  std::string got = in_private_mount_namespace(
      [&] {
        mount_tmpfs(dir.at("game"), "size=4k");
        if (symlink(outside.at("baldur.ini").c_str(), dir.at("game/baldur.ini").c_str()) != 0)
          throw std::runtime_error("symlink in the tmpfs");
        RunResult r = ignoring_paths_not_on_disk(
            run_modprep({.stdin_bytes = "n\ny\n", .cwd = dir.at("game"), .home = home.path()}));
        return std::to_string(r.status) + "\n" + r.out + r.err + "linux.ini:\n" +
               read_file(dir.at("game/linux.ini"));
      },
      refused);
  if (!refused.empty())
    GTEST_SKIP() << mount_needed("a small full file system (a tmpfs of 4 KiB)", refused);
  std::string head = "2\n" + kQ1 + kPrompt + kQ2 + kPrompt +
                     says("linux.ini cannot be written: No space left on device; it holds the "
                          "paths written until then; make room for it and run modprep again") +
                     "Fatal error: exception Sys_error(\"No space left on device\")\n" +
                     "linux.ini:\n";
  ASSERT_EQ(got.substr(0, head.size()), head);
  std::string written = got.substr(head.size());
  // Every line that made it is whole; the one that did not fit is gone.
  EXPECT_EQ(written.size() % 100, 0u) << written.size() << " bytes";
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), expected.size());
  EXPECT_EQ(written, expected.substr(0, written.size()));
}

// Writes `count` bytes of a pattern to `fd`, without holding them in memory.
void write_pattern(int fd, std::size_t count, const std::string& unit) {
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += unit;
  chunk.resize((1 << 20) - (1 << 20) % unit.size());
  while (count > 0) {
    std::size_t n = std::min(count, chunk.size());
    ASSERT_EQ(write(fd, chunk.data(), n), static_cast<ssize_t>(n));
    count -= n;
  }
}

constexpr std::size_t kHuge = std::size_t{64} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The peak resident set of a run with a huge line may pass the one of a run
// with a short line by the line itself and a few MiB, no more.
void expect_bounded(long huge_kb, long small_kb) {
  long allowed_kb = small_kb + static_cast<long>(kHuge >> 10) + 8 * 1024;
  std::cout << "peak RSS: " << huge_kb << " KiB with a 64 MiB line, " << small_kb
            << " KiB with a short one\n";
  // The sanitizers' allocator copies on every reallocation and keeps freed
  // blocks; only the plain build is measured.
  if (!kSanitized) {
    EXPECT_LE(huge_kb, allowed_kb);
  }
}

TEST(Faults, A64MiBAnswerLineIsAskedAgainInBoundedMemory) {
  ScratchDir dir, files;
  auto run_with_answer = [&](std::size_t length) {
    int fd = open(files.at("answers").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_pattern(fd, length, "y");
    EXPECT_EQ(write(fd, "\nn\nn\n", 5), 5);
    close(fd);
    return run_modprep({.cwd = dir.path(), .stdin_path = files.at("answers")});
  };
  RunResult small = run_with_answer(2);
  RunResult huge = run_with_answer(kHuge);
  for (const RunResult* r : {&small, &huge}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out, kQ1 + kPrompt + kPrompt + kQ2 + kPrompt);
    EXPECT_EQ(r->err, "");
  }
  expect_bounded(huge.peak_rss_kb, small.peak_rss_kb);
}

TEST(Faults, A64MiBBaldurIniLineIsConvertedInBoundedMemory) {
  ScratchDir dir, home;
  make_drive_c(home);
  const std::string unit = "ab\\";  // every third byte a backslash
  auto run_with_path = [&](std::size_t length) {
    int fd = open(dir.at("baldur.ini").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(fd, "HD0:=C:", 7), 7);
    write_pattern(fd, length - 7, unit);
    close(fd);
    return run_modprep({.stdin_bytes = "n\ny\n", .cwd = dir.path(), .home = home.path()});
  };
  auto check_output = [&](std::size_t length) {
    // linux.ini holds "CD1:=/drive_c" and the pattern with slashes, compared
    // piece by piece so that the test itself stays small.
    int fd = open(dir.at("linux.ini").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string head(13, '\0');
    ASSERT_EQ(read(fd, head.data(), head.size()), 13);
    EXPECT_EQ(head, "CD1:=/drive_c");
    std::size_t body = length - 7;
    std::vector<char> buf(1 << 20);
    std::size_t seen = 0;
    bool same = true;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t i = 0; i < n; ++i, ++seen) {
        char want = seen < body ? "ab/"[seen % 3] : seen == body ? '\n' : '?';
        if (buf[i] != want) same = false;
      }
    }
    close(fd);
    EXPECT_TRUE(same);
    EXPECT_EQ(seen, body + 1);
  };
  // Neither path is on the disk; the huge one is too long for any file.
  RunResult small = run_with_path(64);
  EXPECT_EQ(ignoring_paths_not_on_disk(small).status, 0) << small.err;
  check_output(64);
  RunResult huge = run_with_path(kHuge);
  EXPECT_EQ(huge.status, 1) << huge.err;
  EXPECT_EQ(huge.err, "modprep: line 1 of baldur.ini names a path of " +
                          std::to_string(kHuge + 1) +
                          " bytes, too long for any file; check that line\n");
  check_output(kHuge);
  expect_bounded(huge.peak_rss_kb, small.peak_rss_kb);
}

}  // namespace
}  // namespace modprep_test
