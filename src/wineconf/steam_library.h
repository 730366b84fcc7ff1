// The Proton prefix of a game that Steam installed, found from the app
// manifests of its library. A game lives in LIBRARY/steamapps/common/DIR,
// outside its prefix LIBRARY/steamapps/compatdata/APPID/pfx; the manifest
// LIBRARY/steamapps/appmanifest_APPID.acf ties the two together.
//
// Manifests are untrusted input: one that is too large, nested too deeply,
// holds a NUL byte, is not KeyValues text, is cut short or cannot be read is
// skipped. Nothing of the library is written, and of its files only the
// manifests are read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

/// Parses KeyValues text: quoted keys, each followed by a quoted value or a
/// braced block of pairs; blanks and line ends between tokens; "//" comments
/// to the end of the line; in quotes, \" and \\ stand for " and \ (any other
/// backslash stays as it is). Keys compare in ASCII case only. Returns the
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

/// The prefix of the game that `dir` belongs to when `dir` is
/// LIBRARY/steamapps/common/DIR or lies below it: LIBRARY/steamapps/
/// compatdata/APPID/pfx for the manifest whose installdir is DIR and whose
/// prefix's "dosdevices" is a directory. `dir` is an absolute path as the
/// system gives it; of several libraries on it the nearest that gives a
/// prefix counts. Nothing when none does. Throws Sys_error
/// "LIBRARY/steamapps: text" when several manifests of one library name DIR
/// and have a prefix, as then the right one cannot be told.
std::optional<std::string> steam_prefix(const std::string& dir);

}  // namespace modprep
