// A read-ahead of the tree's metadata for the walk: listings and entry
// statuses read in a few threads of its own, in the walk's order, so that a
// walk over a tree that is not in memory finds it there. It only reads, and
// nothing it does or fails to do changes what the walk does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lowercase/open_dir.h"  // open_below, for read_ahead_test.cc until its test moves

namespace modprep {

/// Threads that read at most at once.
inline constexpr int kReadAheadThreads = 4;

/// A probe of the tree slower than this, in reads that waited for the
/// device, says that its metadata is not in memory, and only then does the
/// read-ahead start. The probe's quickest directory (a listing read and
/// eight status queries) takes 12-24 us from memory, and 110-170 us from an
/// ext4 image on a loop device with direct I/O (two or three reads from the
/// device). Where reads are so quick that a cold probe passes for a warm
/// one, a cold walk costs little more.
inline constexpr std::chrono::microseconds kColdProbe{50};

/// After a probe that found the tree in memory, this much read from the
/// device by the process (the walk, in a part of the tree that is not in
/// memory) starts the read-ahead after all.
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

/// Bytes of pending directory paths the read-ahead holds at most.
inline constexpr std::size_t kPendingBytes = 64 * 1024;

/// A stack of directory paths, each followed by a NUL, in at most `limit`
/// bytes: when a push would pass it, the oldest paths are dropped.
class PendingDirs {
 public:
  explicit PendingDirs(std::size_t limit) : limit_(limit) {}
  /// Pushes `path`; false when it is longer than the limit itself.
  bool push(std::string_view path);
  /// Pops the newest path into `path`; false when there is none.
  bool pop(std::string& path);
  bool empty() const { return paths_.empty(); }
  /// Paths dropped so far to stay within the limit.
  std::size_t dropped() const { return dropped_; }

 private:
  std::string paths_;
  std::size_t limit_;
  std::size_t dropped_ = 0;
};

/// What a read-ahead did, for the tests.
struct ReadAheadCounts {
  std::atomic<bool> probed{false};        // the probe has decided (started tells how)
  std::atomic<bool> started{false};       // the tree was found cold: reading ahead
  std::atomic<bool> started_late{false};  // found cold after the probe, by the walk's reads
  std::atomic<bool> stopping{false};      // it has been asked to stop
  std::atomic<bool> finished{false};      // every thread has ended
  std::atomic<long> dirs{0};              // listings read to their end
  std::atomic<long> entries{0};           // entries whose status it queried
  std::atomic<int> threads{0};            // threads that ran, the first included
};

/// Moments in a read-ahead's threads that a test may watch.
enum class ReadAheadEvent {
  kThreadStart,  // a thread begins, before it does anything else
  kDirectory,    // a thread is about to read a pending directory
  kThreadEnd,    // a thread ends, its descriptors closed
};

struct ReadAheadOptions {
  int threads = kReadAheadThreads;                    // at most; at most 16
  std::chrono::microseconds cold_probe = kColdProbe;  // 0: start whatever the probe gives
  // Called in the thread at each event, for the tests; it may wait.
  std::function<void(ReadAheadEvent, const ReadAheadCounts&)> watch;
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

  /// Whether its first thread runs (or ran).
  bool made() const;
  /// What it did so far; only when made().
  const ReadAheadCounts& counts() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace modprep
