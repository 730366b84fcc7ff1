// A read-ahead of the tree's metadata for the walk: listings and entry
// statuses read in a few threads of its own, in the walk's order, so that a
// walk over a tree that is not in memory finds it there. It only reads, and
// nothing it does or fails to do changes what the walk does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace modprep {

/// Threads that read at most at once.
inline constexpr int kReadAheadThreads = 4;

/// A probe of the tree slower than this, in reads that waited for the
/// device, says that its metadata is not in memory, and only then does the
/// read-ahead start: well above what the probe's quickest directory takes
/// from memory, well below what it takes from a disk (bench/README.md).
/// Where reads are so quick that a cold probe passes for a warm one, a cold
/// walk costs little more.
inline constexpr std::chrono::microseconds kColdProbe{50};

/// After a probe that found the tree in memory, this much read from the
/// device by the process within one kColdWatch (the walk, in a part of the
/// tree that is not in memory) starts the read-ahead after all. A warm walk
/// on ext4 reads a directory block now and then, well under this in one
/// period though more over the whole walk, and must not start it: the
/// read-ahead's status queries would then cost processor time for nothing
/// (the figures are in bench/README.md).
inline constexpr long kColdReadBytes = 64 * 1024;

/// How often the process's reads from the device are looked at then.
inline constexpr std::chrono::milliseconds kColdWatch{10};

/// Descriptors the read-ahead leaves free for the walk at the very least.
inline constexpr int kWalkDescriptors = 16;

/// Threads a read-ahead may run when `free` descriptors are free, at most
/// `wanted`: it needs one for its root and two per thread, and leaves the
/// walk kWalkDescriptors. 0 when that leaves no thread.
int read_ahead_threads(long free, int wanted);

/// Whether a read-ahead may run on a file system of the statfs type
/// `fs_type`: not on one in user space, which answers one request at a
/// time, nor on a network one, where its reads queue before the walk's and
/// a handle it holds open may make a server refuse a rename of the walk.
bool read_ahead_suits(unsigned long fs_type);

/// What a read-ahead did so far, for the tests (read_ahead_testing.h).
struct ReadAheadCounts;
/// Moments of a read-ahead's threads that a test may watch (read_ahead_testing.h).
enum class ReadAheadEvent;

/// How a read-ahead runs; the defaults are the walk's.
struct ReadAheadOptions {
  int threads = kReadAheadThreads;                    // at most; at most kMaxPoolThreads
  std::chrono::microseconds cold_probe = kColdProbe;  // 0: start whatever the probe gives
};

/// Reads ahead below the working directory for as long as it lives. Every
/// signal is blocked in its threads, it keeps at most 1 + 2 * threads
/// descriptors open, as many as read_ahead_threads() leaves it before it
/// opens the first, and every failure of its own ends only its own work.
class ReadAhead {
 public:
  /// Starts its first thread, which probes the tree and starts the others
  /// only when the probe says the tree is not in memory, or later, when the
  /// process reads kColdReadBytes from the device. Starts nothing when the
  /// thread cannot be made.
  explicit ReadAhead(ReadAheadOptions options = {});
  /// Stops every thread and waits for it.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

 private:
  /// Its threads' state, in read_ahead.cc.
  struct State;
  /// The tests' seam (read_ahead_testing.h): what it did, and a watch.
  friend struct ReadAheadTesting;
  using Watch = std::function<void(ReadAheadEvent, const ReadAheadCounts&)>;
  ReadAhead(ReadAheadOptions options, Watch watch);

  std::unique_ptr<State> state_;
};

}  // namespace modprep
