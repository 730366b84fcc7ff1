// The read-ahead's testing seam: what a read-ahead did, and the moments of
// its threads that a test may watch. Nothing of the walk uses it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "read_ahead/read_ahead.h"

namespace modprep {

/// What a read-ahead did so far.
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

/// Called in a read-ahead's thread at each event; it may wait.
using ReadAheadWatch = std::function<void(ReadAheadEvent, const ReadAheadCounts&)>;

/// A test's view of a read-ahead.
struct ReadAheadTesting {
  /// A read-ahead with `options` whose threads call `watch` at each event.
  static std::unique_ptr<ReadAhead> start(ReadAheadOptions options, ReadAheadWatch watch);
  /// Whether the first thread of `ra` runs (or ran).
  static bool made(const ReadAhead& ra);
  /// What `ra` did so far; only when made().
  static const ReadAheadCounts& counts(const ReadAhead& ra);
};

}  // namespace modprep
