// Which Wine prefix's drive directory the conversion reads: the one named,
// the one the installation lies in or that lies beside it, the one a
// launcher keeps for the game installed here, or the user's default, in
// that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace modprep {

/// Wine's drive directory, below the value of "HOME".
inline constexpr std::string_view kDriveDirSuffix = "/.wine/dosdevices";

/// The working directory's path as the system gives it; nothing, with errno set, when it has none.
std::optional<std::string> working_dir_path();

/// The prefix WINEPREFIX names, when it is set and not empty; else null.
const char* named_prefix();

/// The Wine prefix whose drive_c holds the absolute path `dir`, or that lies beside `dir` or a
/// directory above it below `home` (null for none) as "prefix" or "pfx", the nearest; else nothing.
std::optional<std::string> enclosing_prefix(const std::string& dir, const char* home);

/// The prefix that the nearest launcher's record of `dir` gives, if any, and the record's file
/// into `record` unless null; throws Sys_error.
std::optional<std::string> launcher_prefix(const std::string& dir, const char* home,
                                           std::string* record = nullptr);

/// The drive directory to read, in the order of the lookups, and into `source` unless null
/// what chose it, in a player's words; throws Sys_error, Not_found.
std::string wine_drive_dir(std::string* source = nullptr);

}  // namespace modprep
