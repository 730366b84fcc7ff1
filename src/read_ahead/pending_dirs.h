// The directories that the read-ahead has found and not read yet: a stack,
// newest first as the walk enters them, in a bounded number of bytes.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace modprep {

/// One directory for a thread of the read-ahead to read, or a share of one.
struct DirJob {
  /// Below the read-ahead's root, as opened (lower-cased where the walk was first).
  std::string path;
  /// This job queries the entries whose place in the listing modulo `shares` is `share`.
  int share = 0;
  /// The threads the directory is shared out among; 1 when it is not.
  int shares = 1;
};

/// A stack of jobs whose paths take at most `limit` bytes, the oldest dropped to make room.
class PendingDirs {
 public:
  /// Holds at most `limit` bytes of paths.
  explicit PendingDirs(std::size_t limit) : limit_(limit) {}
  /// Pushes `job`; false when its path is longer than the limit itself.
  bool push(DirJob job);
  /// Pops the newest job into `job`; false when there is none.
  bool pop(DirJob& job);
  /// Whether no job is pending.
  bool empty() const { return jobs_.empty(); }

 private:
  std::deque<DirJob> jobs_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
};

}  // namespace modprep
