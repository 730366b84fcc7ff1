// What the launchers' lookups share: where the working directory lies, by
// identity, and the choice among the records that name it. A launcher keeps
// a record of each game it installed (its directory, its Wine prefix); the
// record whose directory is the working directory or holds it gives the
// prefix. Directories are compared as the system knows them (device and
// inode), since a record may name a game's directory by another path than
// the working directory's: through a link, or a mount point that changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/entry_id.h"

namespace modprep {

/// The working directory and the directories above it, by identity.
class DirChain {
 public:
  /// The chain of `dir`, a path as getcwd gives it, up to below "/" and below `home` (or null).
  DirChain(const std::string& dir, const char* home);
  /// How many levels above the working directory the directory `path` is; nothing if none.
  std::optional<int> level_of(const std::string& path) const;
  /// Whether the working directory is `path` or one of the directories on `path`'s way up.
  bool holds(const std::string& path) const;

 private:
  std::vector<std::optional<EntryId>> ids_;  // by level; none where a level could not be looked at
};

/// The identity of the directory `path`, its links followed; nothing for no directory.
std::optional<EntryId> dir_id(const std::string& path);

/// The path a launcher wrote as `path`, "~" standing for `home`; nothing for none.
std::optional<std::string> launcher_path(std::string_view path, const char* home);

/// The XDG base directory `var` names when absolute, else `home`/`fallback`; nothing for neither.
std::optional<std::string> base_dir(const char* var, const char* home, const char* fallback);

/// A launcher's record that names the working directory or a directory that holds it.
struct PrefixRecord {
  std::string record;  // the file that holds it, for a report
  std::string prefix;  // the Wine prefix it gives; where Steam makes it, when not `made`
  int level;           // DirChain::level_of the directory it names
  bool made = true;    // false: Steam has made no prefix for the game yet
};

/// The prefix that the nearest of `records` give; nothing for none, Sys_error when it is no prefix
/// or none is made yet.
std::optional<std::string> choose_prefix(const std::vector<PrefixRecord>& records);

}  // namespace modprep
