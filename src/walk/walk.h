// The lowercasing walk over the tree below the working directory: every entry
// that entry_rule() lets it move (common/entry_rule.h) gets its lower-case
// name through the temporary name (move/move.h), directory by directory,
// each directory's moves written to the journal before its first. A failure
// inside one directory's loop ends that loop with a warning; a name that one
// listing gives more than once is left alone with a warning.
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

/// Lowers every entry below `dir`; throws Unix_error "opendir", or "rename" for a stranded entry.
void find_and_lower(const std::string& dir, JournalWriter* journal = nullptr);

/// The lowercasing job: find_and_lower(".") with a journal, under the working directory's lock.
/// Returns how many names it changed.
unsigned long lowercase_job();

}  // namespace modprep
