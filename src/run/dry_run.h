// modprep --dry-run: what a yes to each question would do now, written on
// standard output; nothing is asked and nothing changed.
#pragma once

#include <string>

#include "walk/lowercase_plan.h"

namespace modprep {

/// The line for one step of the lowercasing plan, paths as a player types them.
std::string plan_line(const PlanStep& step);

/// Writes what a yes to each question would do; throws Sys_error when it cannot be written.
void dry_run();

/// Whether the dry run found that a yes would leave something or end in a report.
bool dry_run_left_something();

}  // namespace modprep
