#include "wineconf/launchers/launcher_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/failure.h"

namespace modprep {

// A record that names "/" or the home directory holds every game, so it
// tells nothing: the chain stops below them.
DirChain::DirChain(const std::string& dir, const char* home) {
  struct stat home_st, st;
  bool has_home = home && *home && stat(home, &home_st) == 0;
  for (std::size_t end = dir.size(); end > 1;) {
    std::string path = dir.substr(0, end);
    if (stat(path.c_str(), &st) != 0) {
      ids_.push_back(std::nullopt);
    } else if (has_home && same_entry(st, home_st)) {
      break;
    } else {
      ids_.push_back(entry_id(st));
    }
    end = dir.rfind('/', end - 1);
    if (end == std::string::npos) break;
  }
}

// 0 is the working directory itself; `path`'s links are followed.
std::optional<int> DirChain::level_of(const std::string& path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  for (std::size_t level = 0; level < ids_.size(); ++level)
    if (ids_[level] && same_entry(*ids_[level], entry_id(st))) return static_cast<int>(level);
  return std::nullopt;
}

bool DirChain::holds(const std::string& path) const {
  if (ids_.empty() || !ids_[0]) return false;
  struct stat st;
  for (std::size_t end = path.size(); end > 1 && path[0] == '/';) {
    if (stat(path.substr(0, end).c_str(), &st) == 0 && same_entry(*ids_[0], entry_id(st)))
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

// Absolute, or "~" alone or before "/" for `home`; nothing when it is empty,
// relative, holds a NUL byte, or needs a `home` that is null.
std::optional<std::string> launcher_path(std::string_view path, const char* home) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path[0] == '/') return std::string(path);
  if (path[0] != '~' || (path.size() > 1 && path[1] != '/') || !home) return std::nullopt;
  return std::string(home) + std::string(path.substr(1));
}

std::optional<EntryId> dir_id(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return entry_id(st);
}

namespace {

// The failure of the nearest record, `first`, when no record at its level
// gives a prefix with a "dosdevices": the game's own prefix is missing, or
// Steam has made none yet, so that ~/.wine would be the wrong one.
Sys_error no_prefix(const PrefixRecord& first) {
  if (!first.made)
    return with_plain(
        Sys_error(first.record + ": names this directory, but no library of its Steam has " +
                  first.prefix),
        "this Steam game has no Proton prefix yet; start it once from Steam with Proton, then "
        "run modprep again");
  return with_plain(
      Sys_error(first.record + ": names this directory, but the Wine prefix it gives, " +
                first.prefix + ", has no dosdevices"),
      "the Wine prefix that a launcher gives this game, " + first.prefix +
          ", is missing; start the game once from its launcher, or set WINEPREFIX to the "
          "game's Wine prefix");
}

}  // namespace

// The prefix counts when its "dosdevices" is a directory. Several records at
// the nearest level that give one prefix count as one; of several prefixes,
// the only one with a "dosdevices" counts. Sys_error "RECORD: text" when the
// prefix is missing or has no "dosdevices", or Steam has made none, rather
// than read another prefix unasked (no_prefix()), and Sys_error ".: text"
// naming them when several prefixes have one.
std::optional<std::string> choose_prefix(const std::vector<PrefixRecord>& records) {
  if (records.empty()) return std::nullopt;
  int nearest = records[0].level;
  for (const PrefixRecord& r : records) nearest = std::min(nearest, r.level);
  // The records at that level whose prefix has a drive directory, one for
  // each directory.
  std::vector<EntryId> seen;
  std::vector<const PrefixRecord*> usable;
  const PrefixRecord* first = nullptr;
  for (const PrefixRecord& r : records) {
    if (r.level != nearest) continue;
    if (!first) first = &r;
    std::optional<EntryId> id = r.made ? dir_id(r.prefix + "/dosdevices") : std::nullopt;
    if (!id || find_entry(seen, *id) != seen.end()) continue;
    seen.push_back(*id);
    usable.push_back(&r);
  }
  if (usable.size() == 1) return usable[0]->prefix;
  if (usable.empty()) throw no_prefix(*first);
  std::string named;
  for (const PrefixRecord* r : usable)
    named += (named.empty() ? " " : ", ") + r->prefix + " (" + r->record + ")";
  throw with_plain(
      Sys_error(".: Several launchers name this directory, with other Wine prefixes:" + named),
      "several launchers name this game, each with a Wine prefix of its own; set WINEPREFIX to "
      "the one the game runs in");
}

}  // namespace modprep
