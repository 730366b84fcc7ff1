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

/// The journal path `path` below the journal directory `dir`, relative to it ("a/b" for
/// "./d/a/b" below "./d"); empty when it is not below it.
std::string journal_path_below(const std::string& dir, const std::string& path);

/// Opens the directory `rel` of `dfd` one component at a time, following no link. Returns none
/// with errno set.
UniqueFd open_below(int dfd, const std::string& rel);

}  // namespace modprep
