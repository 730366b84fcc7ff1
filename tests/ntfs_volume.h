// A fresh NTFS volume mounted through ntfs-3g (FUSE), for whole-program tests
// on the file system of a Windows partition: it keeps names in UTF-16 and
// answers renameat2(..., RENAME_NOREPLACE) with EINVAL.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mount_namespace.h"
#include "run_program.h"

namespace modprep_test {

namespace ntfs_detail {

// The path of `tool` in the directories where Debian installs ntfs-3g's, or "".
inline std::string find_tool(const std::string& tool) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Starts `argv` with its output in `log`, in a process that dies with its
// parent. Returns its pid.
inline pid_t start_logged(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline int wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

// In a mount namespace of its own: makes the volume in `scratch`, mounts
// it, runs `body` and unmounts it again.
inline std::string make_mount_and_run(const std::string& scratch,
                                      const std::function<std::string(const std::string&)>& body) {
  const std::string image = scratch + "/ntfs.img", mnt = scratch + "/mnt";
  const std::string mkntfs_log = scratch + "/mkntfs.log", mount_log = scratch + "/ntfs-3g.log";
  // A sparse file is all mkntfs needs; no loop device.
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 64 << 20) != 0 || close(fd) != 0)
    throw std::runtime_error("cannot make " + image);
  int status = wait_for(start_logged({find_tool("mkntfs"), "-F", "-f", "-q", image}, mkntfs_log));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("mkntfs failed: " + read_file(mkntfs_log));
  if (mkdir(mnt.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + mnt);
  struct stat outer;
  if (stat(scratch.c_str(), &outer) != 0) throw std::runtime_error("cannot query " + scratch);
  // In the foreground, so that the daemon is a child here and goes with it.
  pid_t daemon = start_logged({find_tool("ntfs-3g"), "-o", "no_detach", image, mnt}, mount_log);
  for (int i = 0;; ++i) {
    struct stat st;
    if (stat(mnt.c_str(), &st) == 0 && st.st_dev != outer.st_dev) break;
    if (waitpid(daemon, &status, WNOHANG) == daemon)
      throw MountRefused("ntfs-3g could not mount the volume: " + read_file(mount_log));
    if (i == 1000) {
      kill(daemon, SIGKILL);
      throw MountRefused("ntfs-3g did not mount the volume within 10 s: " + read_file(mount_log));
    }
    usleep(10000);
  }
  std::string text;
  try {
    text = body(mnt);
  } catch (...) {
    umount2(mnt.c_str(), MNT_DETACH);
    throw;
  }
  if (umount2(mnt.c_str(), 0) != 0) umount2(mnt.c_str(), MNT_DETACH);
  // The daemon ends once unmounted; one that does not is ended.
  for (int i = 0; waitpid(daemon, &status, WNOHANG) != daemon; ++i) {
    if (i == 500) {
      kill(daemon, SIGKILL);
      wait_for(daemon);
      break;
    }
    usleep(10000);
  }
  return text;
}

}  // namespace ntfs_detail

/// Runs `body` with the mount point of a fresh, empty NTFS volume (mkntfs on
/// a sparse file, mounted with ntfs-3g) in a child process with a mount
/// namespace of its own, and returns what `body` returns. The volume needs
/// root, the package ntfs-3g and FUSE; where one is missing or the machine
/// refuses the mount, sets `refused` to what was needed and returns "". A
/// failure of the test's own steps throws.
inline std::string on_ntfs(const std::function<std::string(const std::string&)>& body,
                           std::string& refused) {
  if (geteuid() != 0) {
    refused = "needs root, to mount an NTFS volume through FUSE";
    return "";
  }
  if (ntfs_detail::find_tool("mkntfs").empty() || ntfs_detail::find_tool("ntfs-3g").empty()) {
    refused = "needs mkntfs and ntfs-3g (Debian package ntfs-3g)";
    return "";
  }
  ScratchDir scratch;
  std::string refusal;
  std::string text = in_private_mount_namespace(
      [&] { return ntfs_detail::make_mount_and_run(scratch.path(), body); }, refusal);
  if (!refusal.empty()) {
    refused = "this machine refuses the NTFS volume: " + refusal;
    return "";
  }
  return text;
}

}  // namespace modprep_test
