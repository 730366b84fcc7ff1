// The Proton prefix of a game that Steam installed, found from the app
// manifests of its library. A game lives in LIBRARY/steamapps/common/DIR,
// outside its prefix LIBRARY/steamapps/compatdata/APPID/pfx; the manifest
// LIBRARY/steamapps/appmanifest_APPID.acf ties the two together.
//
// Steam's files are untrusted input: one that is too large, nested too
// deeply, holds a NUL byte, is not KeyValues text, is cut short or cannot
// be read is skipped. Nothing of Steam's is written; of its files only the
// manifests, libraryfolders.vdf and shortcuts.vdf are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wineconf/launchers/launcher_record.h"

namespace modprep {

/// The largest manifest read; a larger one is skipped unread.
inline constexpr std::size_t kManifestMaxBytes = 1 << 20;

/// The deepest nesting of blocks in a manifest; a deeper one is skipped.
inline constexpr int kManifestMaxDepth = 64;

/// What a manifest says of its app.
struct AppManifest {
  std::string appid;       // decimal digits only
  std::string installdir;  // the directory below steamapps/common
};

/// Parses KeyValues text, as read_key_values reads it. Returns the
/// "appid" and "installdir" values of the top-level "AppState" block, or
/// nothing when the text breaks those rules, holds a NUL byte, nests deeper
/// than kManifestMaxDepth, has an appid of other than 1 to 20 digits, or
/// gives AppState, appid or installdir more than once or not at all.
std::optional<AppManifest> parse_app_manifest(std::string_view text);

/// Reads the manifest `name` of the directory `steamapps_fd` without
/// following a symbolic link or blocking, and parses it. Nothing when it is
/// no regular file, is larger than kManifestMaxBytes, cannot be read, or
/// does not parse.
std::optional<AppManifest> read_app_manifest(int steamapps_fd, const char* name);

/// The records of the Steam games installed in a directory of `chain`, each
/// with its prefix: the app manifests of every library (those on the
/// working directory's path `dir`, and those of the installations below
/// `home`, which may be null), whose common/INSTALLDIR is in `chain`, and
/// the non-Steam games of ROOT/userdata/*/config/shortcuts.vdf whose start
/// directory is. A game's prefix is compatdata/APPID/pfx of its library, or
/// of another library of its installation; a game with no such prefix has
/// no record. Throws Sys_error "LIBRARY/steamapps: text" when several apps
/// of one library with a prefix are installed there, as then the right one
/// cannot be told.
std::vector<PrefixRecord> steam_records(const std::string& dir, const DirChain& chain,
                                        const char* home);

}  // namespace modprep
