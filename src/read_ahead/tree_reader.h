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

/// What the read-ahead's threads share: the root they read below, the pending work, what they did.
struct TreeReader {
  UniqueFd root;  // the working directory, once open_root() opened it
  dev_t root_dev = 0;
  std::uint64_t root_mount = 0;
  bool have_mount = false;  // whether the kernel gives mount ids
  int threads = 1;          // threads reading ahead, once it is started
  PendingWork work;
  ReadAheadCounts counts;

  /// Opens the working directory as the root and notes where it lies; false when it cannot.
  bool open_root();

  /// Reads `job`'s listing and statuses as the walk will, pushing the subdirectories it will enter.
  void read_dir(const DirJob& job, std::vector<std::string>* first_subdirs = nullptr);
};

}  // namespace modprep
