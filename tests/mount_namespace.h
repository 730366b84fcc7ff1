// Whole-program tests that mount something: each runs in a child process
// with a mount namespace of its own, so that what it mounts is gone with it.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace modprep_test {

/// The machine does not let the test mount what it needs.
struct MountRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Runs `body` in a child process with a mount namespace of its own and
/// returns what `body` returns. Sets `refused` instead, and returns it, when
/// the machine does not allow the namespace or `body` throws MountRefused.
/// Any other failure of `body` throws here.
inline std::string in_private_mount_namespace(const std::function<std::string()>& body,
                                              std::string& refused) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    int code = 0;
    if (unshare(CLONE_NEWNS) != 0) {
      text = std::string("unshare -m: ") + std::strerror(errno);
      code = 3;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = std::string("making / private: ") + std::strerror(errno);
      code = 3;
    } else {
      try {
        text = body();
      } catch (const ::testing::AssertionException& e) {
        // A test that ends skipped in here (run_program.h) is skipped there.
        text = e.what();
        code = 3;
      } catch (const MountRefused& e) {
        text = e.what();
        code = 3;
      } catch (const std::exception& e) {
        text = e.what();
        code = 5;
      }
    }
    for (std::size_t off = 0; off < text.size();) {
      ssize_t n = write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) _exit(4);
      off += static_cast<std::size_t>(n);
    }
    _exit(code);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3))
    throw std::runtime_error("the test's child ended with status " + std::to_string(status) +
                             ": " + text);
  if (WEXITSTATUS(status) == 3) refused = text;
  return text;
}

/// Runs `body` with the mount point of a fresh, empty file system of `type`
/// ("tmpfs", or "ext4" or "btrfs" made with its mkfs on a sparse image in
/// `scratch` and mounted through a loop device) in a mount namespace of its own, and
/// returns what `body` returns. Sets `refused` instead when not root, or when
/// the machine refuses the mount.
inline std::string on_fresh_file_system(const std::string& type, const std::string& scratch,
                                        const std::function<std::string(const std::string&)>& body,
                                        std::string& refused) {
  if (geteuid() != 0) {
    refused = "needs root, to mount a " + type + " file system of its own";
    return "";
  }
  const std::string mnt = scratch + "/mnt";
  if (mkdir(mnt.c_str(), 0777) != 0) throw std::runtime_error("cannot make " + mnt);
  return in_private_mount_namespace(
      [&] {
        if (type == "tmpfs") {
          if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256m") != 0)
            throw MountRefused(std::string("mounting a tmpfs: ") + std::strerror(errno));
        } else {
          std::string image = scratch + "/fs.img";
          const std::string force = type == "btrfs" ? " -f" : " -F";
          std::string make = "truncate -s 256M '" + image + "' && mkfs." + type + " -q" + force +
                             " '" + image + "' >/dev/null 2>&1 && mount -o loop '" + image +
                             "' '" + mnt + "'";
          if (std::system(make.c_str()) != 0)
            throw MountRefused("making and mounting an " + type + " image through a loop device");
        }
        if (chmod(mnt.c_str(), 0777) != 0) throw std::runtime_error("chmod " + mnt);
        std::string text = body(mnt);
        umount2(mnt.c_str(), MNT_DETACH);
        return text;
      },
      refused);
}

}  // namespace modprep_test
