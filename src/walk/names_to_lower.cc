#include "walk/names_to_lower.h"

#include "walk/lowercase_plan.h"

namespace modprep {

// The renames and merges of the walk's plan: a name whose lower-case name
// another entry holds and that is not merged would not change, and the walk
// would stop where it meets a directory it cannot open.
NamesToLower count_names_to_lower(const std::string& dir, std::size_t bound) {
  NamesToLower found;
  found.read = plan_lowercase(dir, [&](const PlanStep& step) {
    if (step.kind != PlanKind::kRename && step.kind != PlanKind::kMerge) return true;
    if (++found.count <= bound) return true;
    found.count = bound;
    found.more = true;
    return false;
  });
  return found;
}

}  // namespace modprep
