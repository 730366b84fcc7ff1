// The drive map: Wine's drive links, keyed by upper-cased entry name.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace modprep {

/// Upper-cased drive entry name -> Linux path. Adding under a present key
/// replaces its path.
using DriveMap = std::unordered_map<std::string, std::string>;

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
