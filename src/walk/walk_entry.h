// One entry of the walk's directory loop: its status, its journal record,
// its move to its lower-case name, and the warning when the loop ends there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "walk/dir_loop.h"

namespace modprep {

/// Queries, journals and lowers `name` (`len` bytes) at loop.index; false when the loop ends there.
bool handle_entry(DirLoop& loop, const char* name, std::size_t len);

/// Warns that the loop of `dir` ended before its listing did: `what` happened to `path`.
void warn_loop_end(const std::string& dir, std::string_view path, std::string_view what);

}  // namespace modprep
