// What becomes of an entry of the walk whose lower-case name another entry
// of its directory already holds: the one rule that the walk, its merge and
// the dry run all follow.
#pragma once

#include <sys/stat.h>

#include <string>

namespace modprep {

/// What the walk does with such a pair.
enum class PairEnd {
  kMerge,     // two directories: the entry is merged into the one that holds its name
  kBothKept,  // anything else: both keep their names
};

/// What the walk does with a pair, and, for kBothKept, why, in a player's words.
struct PairDecision {
  PairEnd end;
  std::string why;  // "" for kMerge
};

/// The decision for the entry of status `entry` whose lower-case name `holder` holds.
PairDecision decide_pair(const struct stat& entry, const struct stat& holder);

}  // namespace modprep
