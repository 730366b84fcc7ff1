// Opening a directory of the tree without following a symbolic link in any
// component of its path: a directory swapped for a link after its kind was
// queried must not lead the walk, or its read-ahead, out of the tree.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// Opens the directory `path` (relative to the working directory, or
/// absolute) for reading: with openat2 and RESOLVE_NO_SYMLINKS, or, once
/// `openat2_refused` says the kernel (ENOSYS) or a filter (EPERM) refuses
/// that, one component at a time. Returns the descriptor, which the caller
/// owns, or -1 with errno set (ELOOP for a link).
int open_dir_nofollow(const std::string& path, bool& openat2_refused);

/// Opens the directory at `path` (components separated by "/", relative to
/// the directory `root`; empty for `root` itself) for reading, one
/// component at a time, the ones on the way only as handles. A component
/// that is gone is looked for under its lower-case name, which the walk may
/// have given it since. Returns the descriptor, which the caller owns, or
/// -1 with errno set; `found` gets the path as opened.
int open_below(int root, std::string_view path, std::string& found);

}  // namespace modprep
