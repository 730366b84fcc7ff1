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

/// The manifest's appid and installdir, or nothing when it is not one manifest of one app.
std::optional<AppManifest> parse_app_manifest(std::string_view text);

/// The manifest `name` of `steamapps_fd`, read as read_capped_file() reads; nothing otherwise.
std::optional<AppManifest> read_app_manifest(int steamapps_fd, const char* name);

/// The records of the Steam games installed in a directory of `chain`; throws Sys_error.
std::vector<PrefixRecord> steam_records(const std::string& dir, const DirChain& chain,
                                        const char* home);

}  // namespace modprep
