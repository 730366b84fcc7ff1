// The directories the lowercasing walk refuses to start in: the root
// directory, the home directory and every directory that holds it. A walk
// there would rename the files of the whole system or of every program the
// user has, and nothing undoes it.
#pragma once

#include <optional>
#include <vector>

#include "common/entry_id.h"

namespace modprep {

/// Where a walk would start, as far as the guard cares.
enum class StartDir { kWalkable, kRoot, kHome, kHoldsHome };

/// Classifies `start` against the root directory `root` and the home_and_up() chain.
StartDir classify_start_dir(const EntryId& start, const std::optional<EntryId>& root,
                            const std::vector<EntryId>& home_and_up);

/// HOME's directory and each above it, nearest first, as far as they open; empty without one.
std::vector<EntryId> home_and_up();

/// Classifies the working directory against "/" and home_and_up(); kWalkable when unqueried.
StartDir classify_working_dir();

/// Whether the working directory is one the walk must not start in, after a warning why.
bool refuse_start_dir();

}  // namespace modprep
