// The drive map: Wine's drive links, keyed by upper-cased entry name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace modprep {

/// Upper-cased drive entry name -> Linux path. Adding under a present key
/// replaces its path.
using DriveMap = std::unordered_map<std::string, std::string>;

/// Wine's drive directory, below the value of "HOME".
inline constexpr std::string_view kDriveDirSuffix = "/.wine/dosdevices";

/// The nearest directory P such that `dir` is P/drive_c or lies below it and
/// P/dosdevices is a directory: the Wine prefix that an installation in `dir`
/// belongs to. `dir` is an absolute path as the system gives it; P is the part
/// of it before "/drive_c". Nothing when there is no such P.
std::optional<std::string> enclosing_prefix(const std::string& dir);

/// The drive directory to read, the first of: "$WINEPREFIX/dosdevices" when
/// WINEPREFIX is set and not empty; "$STEAM_COMPAT_DATA_PATH/pfx/dosdevices"
/// when that variable names a directory; "P/dosdevices" for the
/// enclosing_prefix P of the working directory; "P/dosdevices" for the
/// steam_prefix P of the working directory; "$HOME/.wine/dosdevices". Values
/// are joined byte for byte. Throws Sys_error ".: text" when the working
/// directory's path cannot be had, what steam_prefix throws, and Not_found
/// when it comes to "HOME" and it is unset.
std::string wine_drive_dir();

/// True when a link target is taken relative to the drive directory: it does
/// not begin with "/", and its second byte, or its third byte, is "/", with no
/// line feed before it.
bool is_relative_target(std::string_view target);

/// Reads the link `drive_dir`/`name` and binds upper_case(name) to its
/// target, prefixed with `drive_dir`/ when relative; binds nothing for a
/// directory named "unc", Wine's UNC shares. Throws Unix_error "readlink"
/// with the link path when the link cannot be read.
void map_drive(const std::string& drive_dir, DriveMap& drive_map, const std::string& name);

/// Lists the wine_drive_dir() whole, then maps every entry but "." and "..".
/// Throws what wine_drive_dir throws, Sys_error "dir: text" when the
/// directory cannot be opened, and what map_drive throws.
DriveMap build_drive_map();

/// Returns the path bound to `key`, compared byte for byte. Throws Not_found.
const std::string& lookup(const DriveMap& drive_map, const std::string& key);

}  // namespace modprep
