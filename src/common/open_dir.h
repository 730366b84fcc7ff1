// Opening a directory of the tree without following a symbolic link in any
// component of its path: a directory swapped for a link after its kind was
// queried must not lead the walk, or its read-ahead, out of the tree.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// Opens the directory `path` to read: a descriptor the caller owns, or -1 (ELOOP for a link).
int open_dir_nofollow(const std::string& path, bool& openat2_refused);

/// Opens the directory `path` below `root` as open_dir_nofollow(), `found` the path as opened.
int open_below(int root, std::string_view path, std::string& found);

}  // namespace modprep
