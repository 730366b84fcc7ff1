// Which Wine prefix's drive directory the conversion reads: the one named,
// the one the installation lies in, the one a launcher keeps for the game
// installed here, or the user's default, in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace modprep {

/// Wine's drive directory, below the value of "HOME".
inline constexpr std::string_view kDriveDirSuffix = "/.wine/dosdevices";

/// The nearest directory P such that `dir` is P/drive_c or lies below it and
/// P/dosdevices is a directory: the Wine prefix that an installation in `dir`
/// belongs to. `dir` is an absolute path as the system gives it; P is the part
/// of it before "/drive_c". Nothing when there is no such P.
std::optional<std::string> enclosing_prefix(const std::string& dir);

/// The prefix that the launchers' records give the game installed in `dir`,
/// the working directory's path as the system gives it, `home` the value of
/// HOME or null: of the records of Steam, Heroic, Lutris and Bottles that
/// name `dir` or a directory that holds it, the nearest (see choose_prefix).
/// Nothing when no record names it. Throws what steam_records and
/// choose_prefix throw.
std::optional<std::string> launcher_prefix(const std::string& dir, const char* home);

/// The drive directory to read, the first of: "$WINEPREFIX/dosdevices" when
/// WINEPREFIX is set and not empty, or "$WINEPREFIX/pfx/dosdevices" when
/// only that one is a directory (a compatibility directory given as the
/// prefix); "$STEAM_COMPAT_DATA_PATH/pfx/dosdevices" when that variable
/// names a directory; "P/dosdevices" for the enclosing_prefix P of the
/// working directory; "P/dosdevices" for its launcher_prefix P;
/// "$HOME/.wine/dosdevices". Values are joined byte for byte. Throws
/// Sys_error ".: text" when the working directory's path cannot be had,
/// what launcher_prefix throws, and Not_found when it comes to "HOME" and it
/// is unset.
std::string wine_drive_dir();

}  // namespace modprep
