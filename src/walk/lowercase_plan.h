// What a lowercasing walk started now would do, step by step in its order,
// found by the walk's own rules (common/entry_rule.h, the case folding, the
// pair decision, the merge's rules, the leftovers' lookup) over a model of
// the tree as the walk would leave it (plan_model.h). Only the disk is read:
// nothing is renamed, no journal written, no lock taken. The walk sets an
// entry aside only where it keeps a journal: the plan takes it as it would.
#pragma once

#include <functional>
#include <string>

namespace modprep {

/// What the walk would do at one step.
enum class PlanKind {
  kRename,    // `path` would be renamed `to`
  kMerge,     // the folder `path` would be merged into the folder `to`
  kSetAside,  // `path` would be set aside, as `to` was changed later
  kKept,      // `path` would keep its name, for `why`
  kLeftover,  // `path` is under the temporary name; `why` says what would become of it
  kStop,      // the lowercasing would stop at `path`, for `why`
};

/// One step of the plan; paths as the walk names them ("./Data/Foo").
struct PlanStep {
  PlanKind kind;
  std::string path;
  std::string to{};
  std::string why{};
  bool leaves = false;  // the walk would leave something as it was, and warn of it
};

/// Called for each step; stops the plan when it returns false.
using PlanSteps = std::function<bool(const PlanStep&)>;

/// Calls `each` for every step a walk of `dir` would take, in its order; false when `dir`
/// itself cannot be opened.
bool plan_lowercase(const std::string& dir, const PlanSteps& each);

}  // namespace modprep
