#include "wineconf/disk_case.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/case_fold.h"
#include "wineconf/launchers/launcher_files.h"

namespace modprep {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The names of `dir` ("" for the working directory), read the first time
// it is asked for; `fresh` tells whether that was now. A listing cut short
// by a read error keeps no name, as it may lack the one looked for.
const DirNames& names_of(const std::string& dir, DirCache& cache, bool& fresh) {
  auto it = cache.find(dir);
  fresh = it == cache.end();
  if (!fresh) return it->second;
  DirNames names;
  names.error = for_each_entry(dir.empty() ? "." : dir, [&](int, const char* name) {
    names.by_fold.emplace_back(lower_case(name), name);
  });
  if (names.error) names.by_fold.clear();
  std::sort(names.by_fold.begin(), names.by_fold.end());
  return cache.emplace(dir, std::move(names)).first->second;
}

// The name by which `name` is found among `names`: its own, else, unless
// `exact_only`, the least in byte order of those that fold alike.
std::optional<std::string_view> find_name(const DirNames& names, std::string_view name,
                                          bool exact_only) {
  const std::string fold = lower_case(name);
  auto it = std::lower_bound(
      names.by_fold.begin(), names.by_fold.end(), fold,
      [](const auto& entry, const std::string& f) { return entry.first < f; });
  std::optional<std::string_view> first;
  for (; it != names.by_fold.end() && it->first == fold; ++it) {
    if (it->second == name) return it->second;
    if (!first) first = it->second;
  }
  if (exact_only) return std::nullopt;
  return first;
}

// Whether a directory that could not be read for `error` is not there at
// all: missing, a file, or a name no directory can have.
bool not_there(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

// Ends `found` at `rest`, as the listing of `dir` failed: the names below
// are missing, or, for any other error, unknown (told of when `fresh`).
void stop_unread(DiskPath& found, std::size_t rest, const std::string& dir,
                 const DirNames& names, bool fresh) {
  found.rest = rest;
  found.on_disk = not_there(names.error) ? OnDisk::kMissing : OnDisk::kUnknown;
  if (found.on_disk == OnDisk::kUnknown && fresh) {
    found.unread = dir;
    found.error = names.error;
  }
}

// Looks `name` up in `dir` and appends the name found, but for its first
// `kept` bytes, which `found.path` ends with already and which tie it to
// its very name; or ends `found` at `rest`. Returns whether it was found.
bool look_up(DiskPath& found, const std::string& dir, std::string_view name, std::size_t kept,
             std::size_t rest, DirCache& cache) {
  bool fresh;
  const DirNames& names = names_of(dir, cache, fresh);
  if (names.error) {
    stop_unread(found, rest, dir, names, fresh);
    return false;
  }
  std::optional<std::string_view> on_disk = find_name(names, name, kept > 0);
  if (!on_disk) {
    found.rest = rest;
    found.on_disk = OnDisk::kMissing;
    return false;
  }
  found.path += on_disk->substr(kept);
  return true;
}

// A path with no name to look up below the drive's: whether it is there.
// A file in the drive's place is there all the same.
void check_drive(DiskPath& found, DirCache& cache) {
  bool fresh;
  const DirNames& names = names_of(found.path, cache, fresh);
  if (names.error && names.error != ENOTDIR)
    stop_unread(found, found.rest, found.path, names, fresh);
}

}  // namespace

// A first component glued to the drive's path (C:dir) shares the bytes of
// the drive's last one, which stay as they are: it must match exactly. "."
// and ".." are kept as they stand. A path longer than any file's stops the
// lookup, which also bounds what is copied of a huge line.
DiskPath spell_as_on_disk(std::string_view drive, std::string_view below, DirCache& cache) {
  DiskPath found{.path = std::string(drive), .rest = below.size(), .on_disk = OnDisk::kFound,
                 .unread = "", .error = 0};
  bool looked = false;
  for (std::size_t pos = 0; pos < below.size();) {
    std::size_t begin = pos;
    while (begin < below.size() && is_separator(below[begin])) ++begin;
    std::size_t end = begin;
    while (end < below.size() && !is_separator(below[end])) ++end;
    if (found.path.size() + (end - pos) >= PATH_MAX) {
      found.rest = pos;
      found.on_disk = OnDisk::kMissing;
      return found;
    }
    const std::string dir = found.path;
    found.path.append(begin - pos, '/');
    std::string_view component = below.substr(begin, end - begin);
    const bool glued = begin == 0 && !drive.empty() && drive.back() != '/';
    if (!glued && (component.empty() || component == "." || component == "..")) {
      found.path += component;
      pos = end;
      continue;
    }
    looked = true;
    // Glued, the drive's last name and this one are looked up whole.
    std::string above = dir, name(component);
    if (glued) {
      above.resize(drive.rfind('/') + 1);  // empty when there is no slash
      name.insert(0, drive.substr(above.size()));
    }
    if (!look_up(found, above, name, dir.size() - above.size(), pos, cache)) {
      found.path.resize(dir.size());
      return found;
    }
    pos = end;
  }
  if (!looked) check_drive(found, cache);
  return found;
}

}  // namespace modprep
