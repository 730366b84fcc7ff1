#include "wineconf/launchers/launcher_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/failure.h"

namespace modprep {

DirChain::DirChain(const std::string& dir, const char* home) {
  struct stat st;
  bool has_home = home && *home && stat(home, &st) == 0;
  const dev_t home_dev = has_home ? st.st_dev : 0;
  const ino_t home_ino = has_home ? st.st_ino : 0;
  for (std::size_t end = dir.size(); end > 1;) {
    std::string path = dir.substr(0, end);
    if (stat(path.c_str(), &st) != 0) {
      ids_.push_back({0, 0});  // inode 0 is no file's
    } else if (has_home && st.st_dev == home_dev && st.st_ino == home_ino) {
      break;
    } else {
      ids_.push_back({st.st_dev, st.st_ino});
    }
    end = dir.rfind('/', end - 1);
    if (end == std::string::npos) break;
  }
}

std::optional<int> DirChain::level_of(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  for (std::size_t level = 0; level < ids_.size(); ++level)
    if (ids_[level].ino != 0 && ids_[level].dev == st.st_dev && ids_[level].ino == st.st_ino)
      return static_cast<int>(level);
  return std::nullopt;
}

bool DirChain::holds(const std::string& path) const {
  if (ids_.empty() || ids_[0].ino == 0) return false;
  struct stat st;
  for (std::size_t end = path.size(); end > 1 && path[0] == '/';) {
    if (stat(path.substr(0, end).c_str(), &st) == 0 && st.st_dev == ids_[0].dev &&
        st.st_ino == ids_[0].ino)
      return true;
    end = path.rfind('/', end - 1);
    if (end == std::string::npos) break;
  }
  return false;
}

std::optional<std::string> base_dir(const char* var, const char* home, const char* fallback) {
  const char* value = std::getenv(var);
  if (value && value[0] == '/') return std::string(value);
  if (!home) return std::nullopt;
  return std::string(home) + "/" + fallback;
}

std::optional<std::string> launcher_path(std::string_view path, const char* home) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path[0] == '/') return std::string(path);
  if (path[0] != '~' || (path.size() > 1 && path[1] != '/') || !home) return std::nullopt;
  return std::string(home) + std::string(path.substr(1));
}

namespace {

// The identity of PREFIX/dosdevices when it is a directory.
std::optional<std::pair<dev_t, ino_t>> drive_dir_of(const std::string& prefix) {
  struct stat st;
  if (stat((prefix + "/dosdevices").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<std::string> choose_prefix(const std::vector<PrefixRecord>& records) {
  if (records.empty()) return std::nullopt;
  int nearest = records[0].level;
  for (const PrefixRecord& r : records) nearest = std::min(nearest, r.level);
  // The records at that level whose prefix has a drive directory, one for
  // each directory.
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::vector<const PrefixRecord*> usable;
  const PrefixRecord* first = nullptr;
  for (const PrefixRecord& r : records) {
    if (r.level != nearest) continue;
    if (!first) first = &r;
    std::optional<std::pair<dev_t, ino_t>> id = drive_dir_of(r.prefix);
    if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
    seen.push_back(*id);
    usable.push_back(&r);
  }
  if (usable.size() == 1) return usable[0]->prefix;
  // The record names this game, so ~/.wine would be the wrong prefix.
  if (usable.empty())
    throw Sys_error(first->record + ": names this directory, but the Wine prefix it gives, " +
                    first->prefix + ", has no dosdevices");
  std::string named;
  for (const PrefixRecord* r : usable) named += (named.empty() ? " " : ", ") + r->prefix + " (" + r->record + ")";
  throw Sys_error(".: Several launchers name this directory, with other Wine prefixes:" + named);
}

}  // namespace modprep
