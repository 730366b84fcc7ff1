// Moving an entry to a name that must be free where the file system refuses
// the rename that refuses a taken name: by hard links, or onto an empty
// placeholder made for it.
#pragma once

#include <sys/stat.h>

#include "move/move_way.h"

namespace modprep {

/// Whether `to_name` of `to` is a name of the file (no directory) of status `st`.
bool second_name_of(int to, const char* to_name, const struct stat& st);

/// Moves `name` of `from`, of status `st`, to `to_name` of `to` without the flag, in the way
/// `way`, as the moves out of the temporary name do.
MoveResult move_without_flag(MoveWay way, int from, const char* name, int to, const char* to_name,
                             const struct stat& st);

}  // namespace modprep
