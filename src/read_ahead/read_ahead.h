// A read-ahead of the tree's metadata for the walk: listings and entry
// statuses read in a few threads of its own, in the walk's order, so that a
// walk over a tree that is not in memory finds it there. It only reads, and
// nothing it does or fails to do changes what the walk does: every signal is
// blocked in its threads, it keeps at most 1 + 2 * threads descriptors open,
// as many as read_ahead_threads() leaves it before it opens the first, and a
// failure of its own ends only its own work.
//
// It starts only when a probe of the tree finds it not in memory, or later,
// when the walk reads from the device after all. The thresholds are in
// bench/README.md with the figures they come from.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace modprep {

/// Threads that read at most at once.
inline constexpr int kReadAheadThreads = 4;

/// A probe slower than this, in reads that waited for the device, finds the tree not in memory.
inline constexpr std::chrono::microseconds kColdProbe{50};

/// Bytes read from the device within one kColdWatch that start the read-ahead after a warm probe.
inline constexpr long kColdReadBytes = 64 * 1024;

/// How often the process's reads from the device are looked at after a warm probe.
inline constexpr std::chrono::milliseconds kColdWatch{10};

/// Descriptors the read-ahead leaves free for the walk at the very least.
inline constexpr int kWalkDescriptors = 16;

/// Threads a read-ahead may run, at most `wanted`, while `free` descriptors are free; 0 for none.
int read_ahead_threads(long free, int wanted);

/// Whether a read-ahead may run on a file system of the statfs type `fs_type`: a local one.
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

/// Reads ahead below the working directory for as long as it lives, its failures its own.
class ReadAhead {
 public:
  /// Starts the thread that probes the tree and reads ahead once it is cold; none if it can't.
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
  /// What a test's watch is called with at each event.
  using Watch = std::function<void(ReadAheadEvent, const ReadAheadCounts&)>;
  /// A read-ahead whose threads call `watch` at each event.
  ReadAhead(ReadAheadOptions options, Watch watch);

  std::unique_ptr<State> state_;
};

}  // namespace modprep
