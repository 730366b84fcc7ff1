// The read-ahead's probe of whether the tree's metadata is in memory: how
// long a few reads of a directory wait for the device, and how much the
// process has read from one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace modprep {

/// Bytes of one read of a listing, by the probe and the read-ahead alike.
inline constexpr std::size_t kListingBytes = 32 * 1024;

/// Entries of a probed directory whose status the probe queries.
inline constexpr int kProbeEntries = 8;

/// How long reading a little of `path` below `root` waited for the device; -1 when unreadable.
std::chrono::nanoseconds probe_dir(int root, const std::string& path);

/// Bytes this process has read from devices so far, or -1.
long device_read_bytes();

}  // namespace modprep
