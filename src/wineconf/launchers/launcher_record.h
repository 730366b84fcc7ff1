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
  /// `dir` is an absolute path as getcwd gives it; `home` the value of HOME
  /// or null. The chain stops below "/" and below the home directory: a
  /// record that names either holds every game, so it tells nothing.
  DirChain(const std::string& dir, const char* home);
  /// How many levels above the working directory `path` is (0: the working
  /// directory itself), following its links. Nothing when it is none of the
  /// chain or cannot be looked at.
  std::optional<int> level_of(const std::string& path) const;
  /// True when the working directory is `path` or one of the directories
  /// above it on its way up, compared by identity.
  bool holds(const std::string& path) const;

 private:
  std::vector<std::optional<EntryId>> ids_;  // by level; none where a level could not be looked at
};

/// The identity of the directory `path`, its links followed; nothing when it
/// is no directory or cannot be looked at.
std::optional<EntryId> dir_id(const std::string& path);

/// A path as a launcher writes it: absolute, or "~" alone or before "/" for
/// `home`. Nothing when it is empty, relative, holds a NUL byte, or needs a
/// `home` that is null.
std::optional<std::string> launcher_path(std::string_view path, const char* home);

/// The directory that the environment variable `var` names when it is an
/// absolute path, else `home` + "/" + `fallback`; nothing when neither is
/// there. For the XDG base directories, XDG_DATA_HOME and the like.
std::optional<std::string> base_dir(const char* var, const char* home, const char* fallback);

/// A launcher's record that names the working directory or a directory
/// that holds it.
struct PrefixRecord {
  std::string record;  // the file that holds it, for a report
  std::string prefix;  // the Wine prefix it gives
  int level;           // DirChain::level_of the directory it names
};

/// The prefix that the nearest of `records` give, when its "dosdevices" is
/// a directory. Several at that level that give one prefix count as one;
/// of several prefixes, the only one with a "dosdevices" counts. Nothing
/// when there are no records. Throws Sys_error "RECORD: text" when the
/// prefix is missing or has no "dosdevices", rather than read another
/// prefix unasked, and Sys_error ".: text" naming them when several
/// prefixes have one.
std::optional<std::string> choose_prefix(const std::vector<PrefixRecord>& records);

}  // namespace modprep
