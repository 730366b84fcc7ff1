// A name that a run gives a file just before it removes it (common/tmp_name.h):
// what a run stopped in between left there is finished by the next walk.
#pragma once

#include <sys/stat.h>

#include <string>

namespace modprep {

/// Removes `name` of `dir` (open as `dfd`), of status `st`, where its run is gone and it is
/// a spare name of a file or an empty entry; else it stays, with a warning unless its run is alive.
void finish_removal(int dfd, const std::string& dir, const char* name,
                    const struct stat& st) noexcept;

}  // namespace modprep
