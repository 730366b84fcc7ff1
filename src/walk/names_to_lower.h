// Counting, without changing anything, the names below a directory that the
// lowercasing walk would change: the renames of its plan (lowercase_plan.h),
// which reads the journals but writes nothing and takes no lock.
#pragma once

#include <cstddef>
#include <string>

namespace modprep {

/// How many names below a directory the walk would change, as far as they were counted.
struct NamesToLower {
  std::size_t count = 0;  // names with a capital found, at most the bound
  bool more = false;      // counting stopped at the bound: more names than `count` would change
  bool read = false;      // the directory's own listing was read (else `count` tells nothing)
};

/// Counts the names below `dir` that the walk would change, stopping past `bound`.
NamesToLower count_names_to_lower(const std::string& dir, std::size_t bound);

}  // namespace modprep
