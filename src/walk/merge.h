// A directory of the walk merged into the directory that already has its
// lower-case name: what a mod's archive unpacked beside the folder that a
// walk lowered before. Its entries move in under their own names (the
// walk of the directory they move into lowers them), one level down where
// a directory of the same name is there too; it goes once empty.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/entry_id.h"
#include "move/move.h"
#include "walk/set_aside.h"

namespace modprep {

/// Merges the directory `from_name` of the directory `dir` (open as
/// `dfd`), of status `from_st`, into its directory `into_name`, recording
/// each step in the journal of `aside` (none: unrecorded) before it is
/// made: every entry moved in under its own name, never onto another entry;
/// two directories of one name merged alike; two entries that are neither
/// directories nor links decided as set_aside.h says; any other pair kept,
/// with one warning naming both; what cannot be moved kept in `from_name`,
/// named in a warning. Returns true when `from_name` was emptied and removed.
bool merge_dirs(Mover& mover, SetAside& aside, int dfd, const std::string& dir,
                const char* from_name, const Status& from_st, const char* into_name);

}  // namespace modprep
