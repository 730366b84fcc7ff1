// What becomes of an entry of the walk whose lower-case name another entry
// of its directory already holds: the one rule that the walk, its merge and
// the dry run all follow.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/entry_id.h"

namespace modprep {

/// What the walk does with such a pair.
enum class PairEnd {
  kMerge,           // two directories: the entry is merged into the one that holds its name
  kSetAsideEntry,   // the holder was changed later: the entry is set aside
  kSetAsideHolder,  // the entry was changed later: the holder is set aside, the entry takes
                    // the name
  kBothKept,        // anything else: both keep their names
};

/// What the walk does with a pair, and, for kBothKept, why, in a player's words.
struct PairDecision {
  PairEnd end;
  std::string holder{};  // the holder's kind with its article ("a file")
  std::string why{};     // kBothKept: why, to follow "and" ("neither is newer")
  bool by_times = false;  // the change times decided it: neither is a directory nor a link
};

/// When the two entries were changed before the walk moved either, and the
/// working directory's device: what a set-aside is decided by.
struct PairTimes {
  FileTime entry;
  FileTime holder;
  std::uint64_t cwd_dev;
};

/// The decision for the entry of status `entry` whose lower-case name
/// `holder` holds; without `times` (no journal to record a set-aside) no
/// entry is set aside.
PairDecision decide_pair(const struct stat& entry, const struct stat& holder,
                         const PairTimes* times = nullptr);

}  // namespace modprep
