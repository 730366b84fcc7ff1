// The drive map: Wine's drive links, keyed by upper-cased entry name.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace modprep {

/// Upper-cased drive entry name -> Linux path; adding under a present key replaces its path.
using DriveMap = std::unordered_map<std::string, std::string>;

/// Whether a link target is taken relative to the drive directory.
bool is_relative_target(std::string_view target);

/// Binds upper_case_bytes(name) to the target of the link `drive_dir`/`name`; throws Unix_error.
void map_drive(const std::string& drive_dir, DriveMap& drive_map, const std::string& name);

/// Maps every entry of wine_drive_dir(), into `drive_dir` and `source` unless null what it is
/// and what chose it; throws what it and map_drive() throw, and Sys_error.
DriveMap build_drive_map(std::string* drive_dir = nullptr, std::string* source = nullptr);

/// Whether a drive is the absolute path `dir` or holds it, "/" and `home` not counted.
bool leads_to(const DriveMap& drive_map, const std::string& dir, const char* home);

/// Returns the path bound to `key`, compared byte for byte. Throws Not_found.
const std::string& lookup(const DriveMap& drive_map, const std::string& key);

}  // namespace modprep
