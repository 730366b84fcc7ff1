// A converted path as the disk spells it: below the drive's Linux path, each
// component is looked up as Windows looks names up, without regard to case,
// and written as the entry found is named.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modprep {

/// The names of one directory, or why they could not be read.
struct DirNames {
  /// Each name with lower_case() of it before it, sorted by the two.
  std::vector<std::pair<std::string, std::string>> by_fold;
  /// 0, or the system's error for the open or the read that failed.
  int error = 0;
};

/// The directories of one conversion read so far, by their path as written.
using DirCache = std::map<std::string, DirNames, std::less<>>;

/// What the disk holds of a path.
enum class OnDisk {
  kFound,    // every component exists, in some case
  kMissing,  // some component exists in no case, or the path is too long for any file
  kUnknown,  // a directory on the way could not be read
};

/// How much of a path the disk spells, and what it holds of the path.
struct DiskPath {
  std::string path;     // the drive's path and the components below it as the disk names them
  std::size_t rest;     // where in the part below the drive the rest, as given, begins
  OnDisk on_disk;       // what the lookup found
  std::string unread;   // a directory read for the first time that failed, or empty
  int error;            // the system's error for `unread`
};

/// The drive's Linux path `drive` followed by `below` (either slash a separator) as far as the
/// disk spells it, each component below the drive named as the entry it finds: the one of its
/// very name, else the least in byte order of those equal to it in lower_case(). Separators come
/// out as "/". Reads each directory once into `cache`.
DiskPath spell_as_on_disk(std::string_view drive, std::string_view below, DirCache& cache);

}  // namespace modprep
