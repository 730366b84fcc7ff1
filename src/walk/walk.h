// The lowercasing walk over the tree below the working directory.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

class JournalWriter;

/// The lowercasing question, written before its first prompt.
inline constexpr std::string_view kLowercaseQuestion =
    "Do you want to lowercase everything?\n"
    "(run if you extracted some mods since the last time you ran this "
    "utility)\n";

/// Gives every entry below `dir` that entry_rule() lets it move
/// (common/entry_rule.h) its lower-case name, directory by directory,
/// through the temporary name (move/move.h); a name that one listing
/// gives more than once is left alone with a warning. A failure inside one
/// directory's reading loop ends that loop with a warning, and a directory
/// below `dir` that moved away before its walk gets a warning. Throws
/// Unix_error "opendir" when a listing cannot be opened otherwise, and
/// Unix_error "rename" with the temporary name, after a warning that names
/// the entry, when an entry could be moved neither on nor back.
/// Each directory's moves go to `journal` before its first move, unless it
/// is null.
void find_and_lower(const std::string& dir, JournalWriter* journal = nullptr);

/// The lowercasing question's action: find_and_lower("."), under the
/// progress line of a long walk and with a ReadAhead (read_ahead.h) beside
/// it for as long as it runs, unless the working directory is one that
/// refuse_start_dir() refuses.
void lowercase_job();

}  // namespace modprep
