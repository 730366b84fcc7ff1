// Which points a long sweep runs: by default a sample spread over the range
// of each kind of point (a kill at the Nth call of one kind, the Nth tree,
// the Nth moment of another run), drawn from a seed that changes from day to
// day, so that the runs over time reach every point; with MODPREP_SWEEP=whole,
// every point. MODPREP_SWEEP_SEED=N draws the sample of seed N again.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace modprep_test {

/// A sample takes the first and the last point of each kind's range and one
/// point in about this many between them.
inline constexpr int kSampleEvery = 4;

/// True when MODPREP_SWEEP=whole asks for every point; false when it is
/// unset, empty or "sample". Throws on any other value.
inline bool sweep_is_whole() {
  const char* mode = std::getenv("MODPREP_SWEEP");
  const std::string text = mode == nullptr ? "" : mode;
  if (text.empty() || text == "sample") return false;
  if (text == "whole") return true;
  throw std::invalid_argument("MODPREP_SWEEP=" + text + ": neither \"whole\" nor \"sample\"");
}

/// The seed of the samples: MODPREP_SWEEP_SEED when set, else the number of
/// the day (days since 1970-01-01, UTC), read once in a process. Throws on a
/// value that is not a decimal number.
inline std::uint64_t sweep_seed() {
  static const std::uint64_t seed = [] {
    const char* text = std::getenv("MODPREP_SWEEP_SEED");
    if (text == nullptr || *text == '\0')
      return static_cast<std::uint64_t>(std::time(nullptr) / 86400);
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0)
      throw std::invalid_argument(std::string("MODPREP_SWEEP_SEED=") + text + ": not a number");
    return static_cast<std::uint64_t>(n);
  }();
  return seed;
}

/// One line for a test's output and its failures: how its sweeps choose
/// their points, and how to run the same points, or all of them, again.
inline std::string sweep_note() {
  if (sweep_is_whole()) return "sweep: every point (MODPREP_SWEEP=whole)";
  const std::string seed = std::to_string(sweep_seed());
  return "sweep: a sample, seed " + seed + " (MODPREP_SWEEP_SEED=" + seed +
         " runs it again; MODPREP_SWEEP=whole runs every point)";
}

/// The random numbers of one kind's sample, the same for a seed and a kind
/// on every platform.
class SweepRandom {
 public:
  /// Numbers for `kind`, a name unique among the kinds of a test.
  explicit SweepRandom(const std::string& kind) : x_(sweep_seed() ^ 0xCBF29CE484222325ull) {
    for (unsigned char c : kind) x_ = (x_ ^ c) * 0x100000001B3ull;
  }
  std::uint64_t next() {
    std::uint64_t z = (x_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// A number from 0 to n - 1 (n > 0).
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t x_;
};

/// The points `first` to `last` of one kind that a sweep runs, in order:
/// all of them with MODPREP_SWEEP=whole; else `first`, `last` and, between
/// them, one drawn from each stretch of about kSampleEvery points, so that
/// every point has a chance of one in at most kSampleEvery. Empty when
/// `last` < `first`.
inline std::vector<int> sweep_points(int first, int last, const std::string& kind) {
  std::vector<int> points;
  if (last < first) return points;
  if (sweep_is_whole()) {
    for (int n = first; n <= last; ++n) points.push_back(n);
    return points;
  }
  points.push_back(first);
  const int inner = last - first - 1;
  const int stretches = std::max(0, (inner + kSampleEvery - 1) / kSampleEvery);
  SweepRandom random(kind);
  for (int s = 0; s < stretches; ++s) {
    int from = first + 1 + s * inner / stretches, to = first + 1 + (s + 1) * inner / stretches;
    points.push_back(from + random.below(to - from));
  }
  if (last > first) points.push_back(last);
  return points;
}

/// How many of `all` trials of one kind of random trial a sweep runs: all
/// with MODPREP_SWEEP=whole, else about one in kSampleEvery and at least
/// one (none of none).
inline int sweep_trials(int all) {
  if (sweep_is_whole() || all <= 0) return all;
  return std::max(1, all / kSampleEvery);
}

}  // namespace modprep_test
