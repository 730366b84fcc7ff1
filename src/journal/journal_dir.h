// Opening a directory that a journal names, as the walk opened it: from the
// working directory, never through a symbolic link.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace modprep {

/// Opens the directory `path` of a journal ("." or "./a/b") from the
/// working directory with the walk's opener, none of its components
/// followed if it is a link. Returns the descriptor, or none with errno set
/// (ENOTDIR for a link).
UniqueFd open_journal_dir(const std::string& path);

}  // namespace modprep
