// Whole-program test of the static binary as a user gets it: copied alone
// into an empty directory that is the root of its run (no loader, no shared
// libraries, no /etc, no locale files), it asks its questions, walks a tree
// and converts baldur.ini exactly as the dynamic build does in the same tree
// under the machine's own root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// The static binary: the one under test when it is static, else the twin
// the build links beside the tests (empty in a sanitized build).
std::string static_binary() { return binary_is_static() ? modprep_path() : MODPREP_STATIC_TWIN; }

// The installation of the README's session, in the Wine prefix
// `root`/home/ana/.wine, and the prefix's drive links.
void make_fixture(const std::string& root) {
  const std::string prefix = root + "/home/ana/.wine";
  const std::string game = prefix + "/drive_c/Games/Saga";
  make_dirs(game + "/Data");
  make_dirs(game + "/Extras/CastleMod");
  make_dirs(prefix + "/dosdevices");
  write_file(game + "/Data/AREA01.DAT", "area");
  write_file(game + "/Extras/CastleMod/Readme.TXT", "readme");
  write_file(game + "/Saga.exe", "exe");
  write_file(game + "/baldur.ini",
             "[Alias]\r\n"
             "HD0:=C:\\Games\\Saga\\\r\n"
             "CD1:=C:\\Games\\Saga\\Data\\;D:\\CD2\\\r\n");
  if (symlink("../drive_c", (prefix + "/dosdevices/c:").c_str()) != 0 ||
      symlink("/media/cdrom", (prefix + "/dosdevices/d:").c_str()) != 0)
    throw std::runtime_error("symlink");
}

struct Outcome {
  std::string refused;  // why the machine does not let the run shut itself in
  int status = -1;
  std::string out, err;
};

// Runs `binary` with `args`, `stdin_bytes` and nothing in its environment
// but `env`, in `cwd`. With a `root`, `cwd` and `binary` are paths below it
// and the run has it as its root directory, in a mount namespace of its own
// (and a user namespace for an ordinary user, who may change root only
// there).
Outcome run_in(const std::string& root, const std::string& binary, const std::string& cwd,
               const std::vector<std::string>& args, const std::string& stdin_bytes,
               const std::vector<std::string>& env) {
  char names[3][32] = {"/tmp/modprep-in-XXXXXX", "/tmp/modprep-out-XXXXXX",
                       "/tmp/modprep-err-XXXXXX"};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = mkostemp(names[i], O_CLOEXEC);
    if (fds[i] < 0) throw std::runtime_error("mkstemp");
    unlink(names[i]);
  }
  write_file("/proc/self/fd/" + std::to_string(fds[0]), stdin_bytes);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    auto refuse = [&](const std::string& what) {
      std::string text = what + ": " + std::strerror(errno);
      (void)!write(report[1], text.data(), text.size());
      _exit(3);
    };
    if (!root.empty()) {
      if (unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) refuse("unshare");
      if (uid != 0) {
        const std::string maps[] = {"deny", "0 " + std::to_string(uid) + " 1\n",
                                    "0 " + std::to_string(gid) + " 1\n"};
        const char* files[] = {"/proc/self/setgroups", "/proc/self/uid_map", "/proc/self/gid_map"};
        for (int i = 0; i < 3; ++i) {
          int fd = open(files[i], O_WRONLY);
          if (fd < 0 ||
              write(fd, maps[i].data(), maps[i].size()) != static_cast<ssize_t>(maps[i].size()))
            refuse(files[i]);
          close(fd);
        }
      }
      // No exec happens unless the root has changed.
      if (chroot(root.c_str()) != 0) refuse("chroot");
    }
    if (chdir(cwd.c_str()) != 0) refuse("chdir " + cwd);
    if (dup2(fds[0], 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[2], 2) < 0) _exit(120);
    lseek(0, 0, SEEK_SET);
    std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    refuse("execve " + binary);
  }
  close(report[1]);
  Outcome result;
  char buf[512];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) result.refused.append(buf, n);
  close(report[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file("/proc/self/fd/" + std::to_string(fds[1]));
  result.err = read_file("/proc/self/fd/" + std::to_string(fds[2]));
  for (int fd : fds) close(fd);
  return result;
}

// `text` with every `root` taken out: what the same run prints with "/" as
// its root.
std::string without(const std::string& root, std::string text) {
  for (std::size_t at; (at = text.find(root)) != std::string::npos;) text.erase(at, root.size());
  return text;
}

// `tree` with every journal's name, which holds the working directory's
// inode, a time and a pid, as "*.journal".
std::vector<std::string> journals_as_one(std::vector<std::string> tree) {
  const std::string store = "ana/.local/state/modprep/";
  for (std::string& path : tree)
    if (path.rfind(store, 0) == 0 && path.size() > store.size() && path.back() != '/')
      path = store + "*.journal";
  return tree;
}

TEST(StaticBinary, RunsAloneInAnEmptyRootAsTheDynamicBuildRuns) {
  const std::string binary = static_binary();
  if (binary.empty()) GTEST_SKIP() << "a sanitized build links no static binary";
  const std::string game = "/home/ana/.wine/drive_c/Games/Saga";
  const struct {
    std::string cwd;  // below the root
    std::vector<std::string> args;
    std::string stdin_bytes;
  } cases[] = {
      {game, {}, "y\ny\n"},                       // walks, then converts
      {game, {}, "yes\nY\nx\nN\n"},               // asked again, walks, no conversion
      {game, {}, "n\nn\n"},                       // nothing changes
      {"/home/ana/.wine/drive_c", {}, "n\ny\n"},  // no baldur.ini: the report
      {"/home/ana", {}, "y\nn\n"},                // the home directory is refused
      {game, {"--version"}, ""},
      {game, {"--help"}, ""},
  };
  for (const auto& c : cases) {
    std::string what = "in " + c.cwd + " with " + c.stdin_bytes + (c.args.empty() ? "" : c.args[0]);
    ScratchDir scratch;
    // The dynamic build under the machine's root, in scratch/machine.
    const std::string machine = scratch.at("machine");
    make_fixture(machine);
    // A locale that names files nobody has: neither build may care.
    const std::vector<std::string> locale = {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"};
    std::vector<std::string> env = locale;
    env.push_back("HOME=" + machine + "/home/ana");
    Outcome expected = run_in("", MODPREP_BINARY, machine + c.cwd, c.args, c.stdin_bytes, env);
    ASSERT_EQ(expected.refused, "") << what;
    // The static binary alone with the same tree in scratch/root.
    const std::string root = scratch.at("root");
    make_fixture(root);
    write_file(root + "/modprep", read_file(binary));
    ASSERT_EQ(chmod((root + "/modprep").c_str(), 0755), 0);
    env = locale;
    env.push_back("HOME=/home/ana");
    Outcome shut_in = run_in(root, "/modprep", c.cwd, c.args, c.stdin_bytes, env);
    if (!shut_in.refused.empty()) {
      if (tests_run_as_root()) FAIL() << "root cannot change root here: " << shut_in.refused;
      GTEST_SKIP() << "the machine gives an ordinary user no user namespace, in which alone it "
                      "may change root: "
                   << shut_in.refused;
    }
    EXPECT_EQ(shut_in.status, expected.status) << what;
    EXPECT_EQ(shut_in.out, without(machine, expected.out)) << what;
    EXPECT_EQ(shut_in.err, without(machine, expected.err)) << what;
    EXPECT_EQ(journals_as_one(list_tree(root + "/home")),
              journals_as_one(list_tree(machine + "/home")))
        << what;
    std::vector<std::string> top = list_names(root);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"home", "modprep"})) << what;
    const std::string linux_ini = game + "/linux.ini";
    if (access((machine + linux_ini).c_str(), F_OK) == 0) {
      EXPECT_EQ(read_file(root + linux_ini), without(machine, read_file(machine + linux_ini)))
          << what;
    }
  }
  // The runs did what they are compared on: the first walked and converted,
  // naming the folder it had just lowered as it now is, and the disc that is
  // not there.
  ScratchDir scratch;
  const std::string root = scratch.at("root");
  make_fixture(root);
  write_file(root + "/modprep", read_file(binary));
  ASSERT_EQ(chmod((root + "/modprep").c_str(), 0755), 0);
  Outcome r = run_in(root, "/modprep", game, {}, "y\ny\n", {"HOME=/home/ana"});
  if (!r.refused.empty()) GTEST_SKIP() << r.refused;
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err,
            "modprep: line 3 of baldur.ini: /media/cdrom/CD2/ does not exist, so the game will "
            "not find it; check that line\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(root + game + "/linux.ini"),
            "CD1:=/home/ana/.wine/dosdevices/../drive_c/Games/Saga/\n"
            "CD1:=/home/ana/.wine/dosdevices/../drive_c/Games/Saga/data/\n"
            "CD1:=/media/cdrom/CD2/\n");
  EXPECT_EQ(list_names(root + game + "/extras/castlemod"), std::vector<std::string>{"readme.txt"});
}

}  // namespace
}  // namespace modprep_test
