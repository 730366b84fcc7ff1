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

// Mounts `image` on `mnt` with `tool` (ntfs-3g or lowntfs-3g) and the
// options `options` ("" for none), in the foreground, so that the daemon is
// a child here and goes with it. Returns its pid once the mount is there.
inline pid_t mount_volume(const std::string& tool, const std::string& options,
                          const std::string& image, const std::string& mnt,
                          const std::string& log) {
  struct stat outer;
  std::string parent = mnt.substr(0, mnt.rfind('/'));
  if (stat(parent.c_str(), &outer) != 0) throw std::runtime_error("cannot query " + parent);
  std::string all = "no_detach" + (options.empty() ? "" : "," + options);
  pid_t daemon = start_logged({find_tool(tool), "-o", all, image, mnt}, log);
  int status;
  for (int i = 0;; ++i) {
    struct stat st;
    if (stat(mnt.c_str(), &st) == 0 && st.st_dev != outer.st_dev) return daemon;
    if (waitpid(daemon, &status, WNOHANG) == daemon)
      throw MountRefused(tool + " could not mount the volume: " + read_file(log));
    if (i == 1000) {
      kill(daemon, SIGKILL);
      throw MountRefused(tool + " did not mount the volume within 10 s: " + read_file(log));
    }
    usleep(10000);
  }
}

// Unmounts `mnt` and waits for its daemon `daemon` to end; one that does not
// is ended.
inline void unmount_volume(const std::string& mnt, pid_t daemon) {
  if (umount2(mnt.c_str(), 0) != 0) umount2(mnt.c_str(), MNT_DETACH);
  int status;
  for (int i = 0; waitpid(daemon, &status, WNOHANG) != daemon; ++i) {
    if (i == 500) {
      kill(daemon, SIGKILL);
      wait_for(daemon);
      break;
    }
    usleep(10000);
  }
}

}  // namespace ntfs_detail

/// One mount of an NTFS volume: the tool ("ntfs-3g", or "lowntfs-3g"), its
/// options beside no_detach ("" for none), and what to do with the mount
/// point while it is mounted.
struct NtfsMount {
  std::string tool;
  std::string options;
  std::function<std::string(const std::string&)> body;
};

namespace ntfs_detail {

// In a mount namespace of its own: makes the volume in `scratch`, and for
// each of `mounts` in turn mounts it, runs the body and unmounts it again.
// Returns what the bodies returned, one after the other.
inline std::string make_mount_and_run(const std::string& scratch,
                                      const std::vector<NtfsMount>& mounts) {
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
  std::string text;
  for (const NtfsMount& m : mounts) {
    pid_t daemon = mount_volume(m.tool, m.options, image, mnt, mount_log);
    try {
      text += m.body(mnt);
    } catch (...) {
      umount2(mnt.c_str(), MNT_DETACH);
      throw;
    }
    unmount_volume(mnt, daemon);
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
                           std::string& refused);

/// As on_ntfs, with the volume mounted as each of `mounts` says in turn;
/// returns what their bodies return, one after the other.
inline std::string on_ntfs_mounts(const std::vector<NtfsMount>& mounts, std::string& refused) {
  if (geteuid() != 0) {
    refused = "needs root, to mount an NTFS volume through FUSE";
    return "";
  }
  bool tools = !ntfs_detail::find_tool("mkntfs").empty();
  for (const NtfsMount& m : mounts) tools = tools && !ntfs_detail::find_tool(m.tool).empty();
  if (!tools) {
    refused = "needs mkntfs, ntfs-3g and lowntfs-3g (Debian package ntfs-3g)";
    return "";
  }
  ScratchDir scratch;
  std::string refusal;
  std::string text = in_private_mount_namespace(
      [&] { return ntfs_detail::make_mount_and_run(scratch.path(), mounts); }, refusal);
  if (!refusal.empty()) {
    refused = "this machine refuses the NTFS volume: " + refusal;
    return "";
  }
  return text;
}

inline std::string on_ntfs(const std::function<std::string(const std::string&)>& body,
                           std::string& refused) {
  return on_ntfs_mounts({{"ntfs-3g", "", body}}, refused);
}

}  // namespace modprep_test
