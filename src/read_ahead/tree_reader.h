// The read-ahead's reading of the tree: each directory's listing and its
// entries' status, as the walk will read them, and the subdirectories the
// walk will enter pushed as more work for its threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "read_ahead/pending_work.h"
#include "read_ahead/read_ahead_testing.h"

namespace modprep {

/// Subdirectories of the root that the probe reads.
inline constexpr int kProbeDirs = 3;

/// What the read-ahead's threads share as they read: the root they read
/// below, where it lies, the pending work and what they did.
struct TreeReader {
  UniqueFd root;  // the working directory, once open_root() opened it
  dev_t root_dev = 0;
  std::uint64_t root_mount = 0;
  bool have_mount = false;  // whether the kernel gives mount ids
  int threads = 1;          // threads reading ahead, once it is started
  PendingWork work;
  ReadAheadCounts counts;

  /// Opens the working directory as the root and notes its device and
  /// mount; false when it cannot (the root may then be open all the same).
  bool open_root();

  /// Reads the listing of the directory of `job` and queries its entries'
  /// status, as the walk will; pushes the subdirectories the walk will
  /// enter, in the order found, so that the last found is read first, as
  /// the walk enters it first. `first_subdirs` gets the first kProbeDirs
  /// found, for the probe. A directory that cannot be opened, or lies on another
  /// mount, is left to the walk; a failed read ends its reading.
  void read_dir(const DirJob& job, std::vector<std::string>* first_subdirs = nullptr);
};

}  // namespace modprep
