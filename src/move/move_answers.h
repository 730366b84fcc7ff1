// What a file system answers to the calls that give an entry a name that
// must be free, and the empty placeholder that takes a name where it has no
// such call: the rules that every move of move.h follows.
#pragma once

#include <sys/stat.h>

namespace modprep {

/// How a file system answered a rename with the flag.
enum class FlagAnswer { kNotAsked, kWorked, kRefused, kMaybeRefused, kFailed };

/// The answer that the error `err` of a rename with the flag gives.
FlagAnswer flag_answer(int err);

/// How a hard link was refused.
enum class LinkAnswer { kRefusedHere, kRefusedForEntry, kFailed };

/// The answer that the error `err` of a hard link to the entry of status `st` gives.
LinkAnswer link_answer(int err, const struct stat& st);

/// Makes an empty placeholder `name` of `dir`, a directory when `is_dir`,
/// refused when the name is taken, with a file's status in `made` when
/// asked (none is left where it cannot be had). Returns 0 or the error.
int make_placeholder(int dir, const char* name, bool is_dir, struct stat* made = nullptr);

}  // namespace modprep
