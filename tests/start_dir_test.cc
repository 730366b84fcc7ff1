// Whole-program tests: the lowercasing refuses to start in the home
// directory, in a directory that holds it, and in "/". HOME is always a
// scratch directory here, and "/" is the root of a scratch tree the binary
// is shut into, so that no run could reach the machine's own files even if
// the refusal failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "paths_not_on_disk.h"
#include "run_program.h"

namespace modprep_test {
namespace {

std::string refusal(const std::string& where) {
  return "modprep: nothing renamed: this directory " + where +
         ", whose names other programs rely on; run modprep in the game's installation "
         "directory\n";
}
const std::string kIsHome = refusal("is your home directory (HOME)");
const std::string kHoldsHome = refusal("holds your home directory (HOME)");

// scratch/Users/ana is the home directory, holding files in capitals and an
// installation (with its baldur.ini) below it; scratch/Users holds another
// user's; scratch/link leads to the home directory.
struct Homes {
  ScratchDir scratch;
  std::string users = scratch.at("Users");
  std::string home = users + "/ana";
  std::string game = home + "/Games/Saga";

  Homes() {
    make_dirs(game + "/Data");
    make_dirs(home + "/Documents");
    make_dirs(users + "/Bob");
    write_file(home + "/Makefile", "all:\n");
    write_file(home + "/Documents/README.md", "notes\n");
    write_file(users + "/Bob/NOTES.TXT", "bob\n");
    write_file(game + "/Data/AREA01.DAT", "area");
    write_file(game + "/baldur.ini", "");
    if (symlink("Users/ana", scratch.at("link").c_str()) != 0)
      throw std::runtime_error("symlink");
  }
};

TEST(StartDir, HomeAndWhatHoldsItAreNotWalked) {
  const struct {
    std::string cwd;   // relative to the scratch directory
    std::string home;  // HOME, relative to the scratch directory
    const std::string& warning;
  } cases[] = {
      {"Users/ana", "Users/ana", kIsHome},
      {"Users/ana", "Users/ana/", kIsHome},
      // The same directory, whatever path names it.
      {"Users/ana", "link", kIsHome},
      {"link", "Users/ana", kIsHome},
      {"Users/ana", "Users/ana/Games/..", kIsHome},
      {"Users", "Users/ana", kHoldsHome},
      {"Users", "link", kHoldsHome},
      {".", "Users/ana", kHoldsHome},
  };
  for (const auto& c : cases) {
    Homes homes;
    std::vector<std::string> before = list_tree(homes.scratch.path());
    RunResult r = run_modprep({.stdin_bytes = "y\nn\n",
                               .cwd = homes.scratch.at(c.cwd),
                               .home = homes.scratch.at(c.home)});
    std::string what = "in " + c.cwd + " with HOME " + c.home;
    // Question 2 is still asked after the refusal.
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt) << what;
    EXPECT_EQ(r.err, c.warning) << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(list_tree(homes.scratch.path()), before) << what;
  }
}

TEST(StartDir, ConversionStillRunsInTheHomeDirectory) {
  Homes homes;
  make_dirs(homes.home + "/.wine/dosdevices");
  ASSERT_EQ(symlink("../drive_c", (homes.home + "/.wine/dosdevices/c:").c_str()), 0);
  write_file(homes.home + "/baldur.ini", "HD0:=C:\\Games\\Saga\\\n");
  RunResult r = ignoring_paths_not_on_disk(
      run_modprep({.stdin_bytes = "y\ny\n", .cwd = homes.home, .home = homes.home}));
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, kIsHome);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(homes.home + "/linux.ini"),
            "CD1:=" + homes.home + "/.wine/dosdevices/../drive_c/Games/Saga/\n");
  EXPECT_EQ(list_names(homes.home + "/Documents"), std::vector<std::string>{"README.md"});
}

// Outside the installation directory, which holds no baldur.ini, the yes
// is asked again, with the count of the names to change.
TEST(StartDir, BelowHomeAndWithoutHomeTheWalkRuns) {
  const struct {
    std::string cwd;
    std::optional<std::string> home;
    std::string walked;      // what the walk makes of Data/AREA01.DAT
    std::string names = "";  // the names the question counts, where it is asked again
  } cases[] = {
      {"Users/ana/Games/Saga", "Users/ana", "Users/ana/Games/Saga/data/area01.dat"},
      {"link/Games/Saga", "link", "Users/ana/Games/Saga/data/area01.dat"},
      {"Users/ana/Games", "Users/ana", "Users/ana/Games/saga/data/area01.dat", "the 3 names"},
      // HOME unset, empty or naming nothing: only "/" would be refused.
      {"Users/ana", std::nullopt, "Users/ana/games/saga/data/area01.dat", "the 7 names"},
      {"Users/ana", "", "Users/ana/games/saga/data/area01.dat", "the 7 names"},
      {"Users/ana", "Users/ana/Gone", "Users/ana/games/saga/data/area01.dat", "the 7 names"},
  };
  for (const auto& c : cases) {
    Homes homes;
    std::optional<std::string> home;
    if (c.home && !c.home->empty()) home = homes.scratch.at(*c.home);
    if (c.home && c.home->empty()) home = "";
    const std::string cwd = homes.scratch.at(c.cwd);
    RunResult r = run_modprep(
        {.stdin_bytes = c.names.empty() ? "y\nn\n" : "y\ny\nn\n", .cwd = cwd, .home = home});
    std::string what = "in " + c.cwd + " with HOME " + c.home.value_or("unset");
    std::string again = c.names.empty() ? "" : no_settings_question(cwd, c.names) + kPrompt;
    EXPECT_EQ(r.out, kQ1 + kPrompt + again + kQ2 + kPrompt) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(access(homes.scratch.at(c.walked).c_str(), F_OK), 0) << what;
  }
}

// The files the binary needs to start: itself and, from ldd, the loader and
// the libraries, each as an absolute path.
std::vector<std::string> files_to_start(const std::string& binary) {
  std::vector<std::string> files = {binary};
  // ldd refuses a static binary, which needs nothing beside it.
  if (binary_is_static()) return files;
  FILE* ldd = popen(("ldd '" + binary + "'").c_str(), "r");
  if (!ldd) throw std::runtime_error("popen ldd");
  char line[4096];
  while (fgets(line, sizeof line, ldd)) {
    // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or
    // "\t/lib64/ld-linux-x86-64.so.2 (0x...)"; the vDSO has no file.
    std::string l = line;
    std::size_t arrow = l.find("=> ");
    std::size_t start = arrow == std::string::npos ? l.find('/') : arrow + 3;
    if (start == std::string::npos || l[start] != '/') continue;
    files.push_back(l.substr(start, l.find(' ', start) - start));
  }
  if (pclose(ldd) != 0) throw std::runtime_error("ldd " + binary + " failed");
  return files;
}

// Copies of the binary, its loader and its libraries at their own paths
// below `root`, so that the binary can start with `root` as its "/".
// Copies, not mounts: whatever a run there renames is the scratch tree's.
void install_copies(const std::string& root, const std::string& binary) {
  for (const std::string& file : files_to_start(binary)) {
    std::string copy = root + file;
    make_dirs(copy.substr(0, copy.rfind('/')));
    write_file(copy, read_file(file));
    if (chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("chmod " + copy);
  }
}

struct ShutInResult {
  std::string refused;  // why the machine does not allow it, or empty
  RunResult run;
};

// Runs the copy of the binary in `root` with `root` as its root directory
// and `cwd` (below it) as its working directory, in mount and pid
// namespaces of its own, and a user namespace for an ordinary user (who may
// change root only there), with `stdin_bytes`, HOME set to `home` or
// unset, and the library path of the copies. `root` must hold an empty
// directory proc.
ShutInResult run_shut_in(const std::string& root, const std::string& binary,
                         const std::string& cwd, const std::string& stdin_bytes,
                         const std::optional<std::string>& home) {
  ShutInResult result;
  char names[3][32] = {"/tmp/modprep-in-XXXXXX", "/tmp/modprep-out-XXXXXX",
                       "/tmp/modprep-err-XXXXXX"};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = mkstemp(names[i]);
    if (fds[i] < 0) throw std::runtime_error("mkstemp");
    unlink(names[i]);
  }
  write_file("/proc/self/fd/" + std::to_string(fds[0]), stdin_bytes);
  int report[2];  // why the child could not shut itself in
  if (pipe(report) != 0) throw std::runtime_error("pipe");
  uid_t uid = geteuid();
  gid_t gid = getegid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(report[0]);
    auto refuse = [&](const char* what) {
      std::string text = std::string(what) + ": " + std::strerror(errno);
      (void)!write(report[1], text.data(), text.size());
      _exit(3);
    };
    // A pid namespace too, so that the run can have a /proc of its own (the
    // sanitizers read it), which an ordinary user may mount only there.
    int flags = CLONE_NEWNS | CLONE_NEWPID | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (unshare(flags) != 0) refuse("unshare");
    if (uid != 0) {
      std::string uid_map = "0 " + std::to_string(uid) + " 1\n";
      std::string gid_map = "0 " + std::to_string(gid) + " 1\n";
      int fd;
      if ((fd = open("/proc/self/setgroups", O_WRONLY)) < 0 || write(fd, "deny", 4) != 4)
        refuse("setgroups");
      close(fd);
      if ((fd = open("/proc/self/uid_map", O_WRONLY)) < 0 ||
          write(fd, uid_map.data(), uid_map.size()) != static_cast<ssize_t>(uid_map.size()))
        refuse("uid_map");
      close(fd);
      if ((fd = open("/proc/self/gid_map", O_WRONLY)) < 0 ||
          write(fd, gid_map.data(), gid_map.size()) != static_cast<ssize_t>(gid_map.size()))
        refuse("gid_map");
      close(fd);
    }
    // Nothing mounted here may reach the machine's own mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("making / private");
    // The first process forked is the new pid namespace's first.
    pid_t run = fork();
    if (run < 0) refuse("fork");
    if (run > 0) {
      int st;
      while (waitpid(run, &st, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    // The /proc of this pid namespace, on the empty directory root/proc. A
    // mount point cannot be renamed, so even a walk of root would not enter
    // it.
    if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0)
      refuse("mount proc");
    // No exec happens unless the root has changed: a run that could see
    // the machine's "/" must never start.
    if (chroot(root.c_str()) != 0) refuse("chroot");
    if (chdir(cwd.c_str()) != 0) refuse("chdir");
    lseek(fds[0], 0, SEEK_SET);
    if (dup2(fds[0], 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[2], 2) < 0) _exit(120);
    closefrom(3);
    std::string libs = "LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu";
    std::string home_var = "HOME=" + home.value_or("");
    // The journals go to /.state of the new root, made by the caller.
    std::string state_var = "XDG_STATE_HOME=/.state";
    std::vector<char*> env = {libs.data(), state_var.data()};
    if (home) env.push_back(home_var.data());
    env.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    execve(path.c_str(), argv, env.data());
    _exit(124);
  }
  close(report[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) result.refused.append(buf, n);
  close(report[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  for (int i = 1; i < 3; ++i) {
    std::string text = read_file("/proc/self/fd/" + std::to_string(fds[i]));
    (i == 1 ? result.run.out : result.run.err) = text;
  }
  for (int fd : fds) close(fd);
  return result;
}

TEST(StartDir, RootIsNotWalked) {
  ScratchDir scratch;
  const std::string root = scratch.at("root");
  install_copies(root, modprep_path());
  make_dirs(root + "/proc");
  make_dirs(root + "/.state");
  make_dirs(root + "/Users/ana/Documents");
  write_file(root + "/Users/baldur.ini", "");
  make_dirs(root + "/Data");
  write_file(root + "/Data/AREA01.DAT", "area");
  write_file(root + "/README.TXT", "x");
  const std::vector<std::string> before = list_tree(root);
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("/Users/ana"),
        std::optional<std::string>("/")}) {
    std::string what = "HOME " + home.value_or("unset");
    ShutInResult r = run_shut_in(root, modprep_path(), "/", "y\nn\n", home);
    if (!r.refused.empty()) GTEST_SKIP() << "the machine does not let the test change root: "
                                         << r.refused;
    EXPECT_EQ(r.run.out, kQ1 + kPrompt + kQ2 + kPrompt) << what;
    EXPECT_EQ(r.run.err, refusal("is the root directory")) << what;
    EXPECT_EQ(r.run.status, 1) << what;
    EXPECT_EQ(list_tree(root), before) << what;
  }
  // Started below the new root, the same copy walks as ever: what refused
  // above is the root, not the way the run was started.
  ShutInResult r = run_shut_in(root, modprep_path(), "/Users", "y\nn\n", std::nullopt);
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(r.run.status, 0);
  EXPECT_EQ(list_names(root + "/Users/ana"), std::vector<std::string>{"documents"});
}

}  // namespace
}  // namespace modprep_test
