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

/// Classifies the start directory `start` against the root directory `root`
/// and `home_and_up`: the home directory, then each directory that holds it,
/// up to the root (empty when HOME is unset or names no directory).
StartDir classify_start_dir(const EntryId& start, const std::optional<EntryId>& root,
                            const std::vector<EntryId>& home_and_up);

/// The home directory named by HOME and every directory above it, found
/// through "..", nearest first; stops at the first that cannot be opened or
/// queried. Empty when HOME is unset or names no directory.
std::vector<EntryId> home_and_up();

/// Classifies the working directory against "/" and home_and_up(). A
/// working directory whose identity cannot be queried is kWalkable: the
/// walk's own open of it then fails and is reported.
StartDir classify_working_dir();

/// When the working directory is one the walk must not start in, writes
/// the warning that says why and what to do, and returns true.
bool refuse_start_dir();

}  // namespace modprep
