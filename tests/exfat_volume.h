// A fresh exFAT volume mounted through exfat-fuse, for whole-program tests on
// the file system of a memory card or a stick: no hard links, no renameat2
// flag, and inode numbers that the mount makes up.
#pragma once

#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "mount_namespace.h"
#include "run_program.h"

namespace modprep_test {

namespace exfat_detail {

// The path of `tool` in the directories where Debian installs it, or "".
inline std::string find_tool(const std::string& tool) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The first line `command` prints, or "" when it fails.
inline std::string first_line_of(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  char buf[256];
  std::string line = fgets(buf, sizeof buf, p) ? buf : "";
  if (pclose(p) != 0) return "";
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Makes the volume in `scratch` and mounts it on its mnt through a loop
// device (exfat-fuse run by root mounts block devices only); runs `body`,
// then unmounts it and lets the loop device go.
inline std::string make_mount_and_run(const std::string& scratch,
                                      const std::function<std::string(const std::string&)>& body) {
  const std::string image = scratch + "/exfat.img", mnt = scratch + "/mnt";
  const std::string log = scratch + "/exfat.log";
  if (mkdir(mnt.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + mnt);
  std::string make = "truncate -s 256M '" + image + "' && " + find_tool("mkfs.exfat") + " '" +
                     image + "' >'" + log + "' 2>&1";
  if (std::system(make.c_str()) != 0) throw std::runtime_error("mkfs.exfat: " + read_file(log));
  std::string device = first_line_of("losetup -f --show '" + image + "' 2>>'" + log + "'");
  if (device.empty()) throw MountRefused("no loop device for the exFAT image: " + read_file(log));
  std::string mount = find_tool("mount.exfat-fuse") + " '" + device + "' '" + mnt + "' >>'" +
                      log + "' 2>&1";
  if (std::system(mount.c_str()) != 0) {
    std::system(("losetup -d '" + device + "'").c_str());
    throw MountRefused("exfat-fuse could not mount the volume: " + read_file(log));
  }
  std::string text;
  try {
    text = body(mnt);
  } catch (...) {
    umount2(mnt.c_str(), MNT_DETACH);
    std::system(("losetup -d '" + device + "'").c_str());
    throw;
  }
  if (umount2(mnt.c_str(), 0) != 0) umount2(mnt.c_str(), MNT_DETACH);
  // Cleared as soon as the daemon lets the device go.
  std::system(("losetup -d '" + device + "' 2>/dev/null").c_str());
  return text;
}

}  // namespace exfat_detail

/// Runs `body` with the mount point of a fresh, empty exFAT volume (a sparse
/// image on a loop device, mounted with exfat-fuse) in a child process with a
/// mount namespace of its own, and returns what `body` returns. The volume
/// needs root, the packages exfatprogs and exfat-fuse and FUSE; where one is
/// missing or the machine refuses the mount, sets `refused` to what was
/// needed and returns "". A failure of the test's own steps throws.
inline std::string on_exfat(const std::function<std::string(const std::string&)>& body,
                            std::string& refused) {
  if (geteuid() != 0) {
    refused = "needs root, to mount an exFAT volume through FUSE";
    return "";
  }
  if (exfat_detail::find_tool("mkfs.exfat").empty() ||
      exfat_detail::find_tool("mount.exfat-fuse").empty() ||
      exfat_detail::find_tool("losetup").empty()) {
    refused = "needs mkfs.exfat, mount.exfat-fuse and losetup (Debian packages exfatprogs, "
              "exfat-fuse and mount)";
    return "";
  }
  ScratchDir scratch;
  std::string refusal;
  std::string text = in_private_mount_namespace(
      [&] { return exfat_detail::make_mount_and_run(scratch.path(), body); }, refusal);
  if (!refusal.empty()) {
    refused = "this machine refuses the exFAT volume: " + refusal;
    return "";
  }
  return text;
}

}  // namespace modprep_test
