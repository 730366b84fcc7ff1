#include "wineconf/launchers/steam_library.h"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "common/failure.h"
#include "wineconf/launchers/key_values.h"
#include "wineconf/launchers/launcher_files.h"
#include "wineconf/launchers/steam_roots.h"
#include "wineconf/launchers/steam_shortcuts.h"

namespace modprep {

namespace {

bool is_app_id(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// appmanifest_*.acf, with something in place of the star.
bool is_manifest_name(std::string_view name) {
  static constexpr std::string_view kHead = "appmanifest_", kTail = ".acf";
  return name.size() > kHead.size() + kTail.size() && name.substr(0, kHead.size()) == kHead &&
         name.substr(name.size() - kTail.size()) == kTail;
}

// Smaller app ids first, as numbers.
bool app_id_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The manifest of `app` in `lib`.
std::string manifest_path(const SteamLibrary& lib, const std::string& app) {
  return lib.steamapps + "/appmanifest_" + app + ".acf";
}

// The prefix of `app` in the library `lib`, else in another library of the
// same installation: Steam keeps the prefix of a game on an SD card in its
// first library.
std::optional<std::string> app_prefix(const SteamLibraries& all, const SteamLibrary& lib,
                                      const std::string& app) {
  std::vector<const SteamLibrary*> order = {&lib};
  for (const SteamLibrary& other : all.libraries)
    if (&other != &lib && other.steam == lib.steam) order.push_back(&other);
  for (const SteamLibrary* l : order) {
    std::string prefix = l->steamapps + "/compatdata/" + app + "/pfx";
    if (dir_id(prefix + "/dosdevices")) return prefix;
  }
  return std::nullopt;
}

// The apps of a library installed nearest the working directory.
struct NearestApps {
  std::vector<std::string> apps;  // once each
  int level = -1;                 // of their directory in the chain
  std::string installdir;         // as the first of them names it
};

// The apps of `lib` whose common/INSTALLDIR is nearest in `chain`.
NearestApps nearest_apps(const SteamLibrary& lib, const DirChain& chain) {
  NearestApps near;
  for_each_entry(lib.steamapps, [&](int dir_fd, const char* name) {
    if (!is_manifest_name(name)) return;
    std::optional<AppManifest> m = read_app_manifest(dir_fd, name);
    // The directory as the library names it: a link to another disk is
    // followed to the game.
    std::optional<int> level =
        m && m->installdir.find('/') == std::string::npos
            ? chain.level_of(lib.steamapps + "/common/" + m->installdir)
            : std::nullopt;
    if (!level || (near.level >= 0 && *level > near.level)) return;
    if (*level != near.level) {
      near.apps.clear();
      near.level = *level;
      near.installdir = m->installdir;
    }
    if (std::find(near.apps.begin(), near.apps.end(), m->appid) == near.apps.end())
      near.apps.push_back(std::move(m->appid));
  });
  return near;
}

// The record of the app of `lib` installed in a directory of `chain`, as
// steam_records says.
std::optional<PrefixRecord> library_record(const SteamLibraries& all, const SteamLibrary& lib,
                                           const DirChain& chain) {
  NearestApps near = nearest_apps(lib, chain);
  // Of those, the ones that have run under Proton: their prefix exists.
  std::vector<std::pair<std::string, std::string>> with_prefix;
  for (const std::string& app : near.apps)
    if (std::optional<std::string> prefix = app_prefix(all, lib, app))
      with_prefix.emplace_back(app, std::move(*prefix));
  if (near.apps.empty()) return std::nullopt;
  if (with_prefix.empty()) {
    // Never run with Proton: Steam has made no prefix for any of them.
    const std::string& app = *std::min_element(near.apps.begin(), near.apps.end(), app_id_less);
    return PrefixRecord{.record = manifest_path(lib, app),
                        .prefix = "compatdata/" + app + "/pfx",
                        .level = near.level,
                        .made = false};
  }
  if (with_prefix.size() == 1)
    return PrefixRecord{.record = manifest_path(lib, with_prefix[0].first),
                        .prefix = std::move(with_prefix[0].second),
                        .level = near.level};
  // Picking one would be a guess; the user names the prefix instead.
  std::sort(with_prefix.begin(), with_prefix.end(),
            [](const auto& a, const auto& b) { return app_id_less(a.first, b.first); });
  std::string ids;
  for (const auto& app : with_prefix) ids += " " + app.first;
  throw with_plain(Sys_error(lib.steamapps + ": Several apps with a prefix are installed in " +
                            "common/" + near.installdir + ":" + ids),
                   "several Steam games with a Wine prefix are installed in " + lib.steamapps +
                       "/common/" + near.installdir + "; set STEAM_COMPAT_DATA_PATH to " +
                       lib.steamapps + "/compatdata/APPID, with the game's app id");
}

// The records of the non-Steam games of installation `steam` whose start
// directory is in `chain`, with their prefix or where Steam makes it.
void shortcut_records(const SteamLibraries& all, int steam, const DirChain& chain,
                      const char* home, std::vector<PrefixRecord>& records) {
  const std::string userdata = all.roots[steam] + "/userdata";
  std::vector<std::string> users;
  for_each_entry(userdata, [&](int, const char* name) { users.emplace_back(name); });
  const SteamLibrary* first = nullptr;
  for (const SteamLibrary& lib : all.libraries)
    if (lib.steam == steam && !first) first = &lib;
  if (!first) return;
  for (const std::string& user : users) {
    const std::string file = userdata + "/" + user + "/config/shortcuts.vdf";
    std::optional<std::string> bytes = read_capped_file(AT_FDCWD, file.c_str(), kRecordMaxBytes);
    if (!bytes) continue;
    for (const SteamShortcut& game : parse_steam_shortcuts(*bytes)) {
      std::optional<std::string> dir = launcher_path(game.start_dir, home);
      std::optional<int> level = dir ? chain.level_of(*dir) : std::nullopt;
      if (!level) continue;
      const std::string app = std::to_string(game.appid);
      std::optional<std::string> prefix = app_prefix(all, *first, app);
      records.push_back({.record = file,
                         .prefix = prefix ? std::move(*prefix) : "compatdata/" + app + "/pfx",
                         .level = *level,
                         .made = prefix.has_value()});
    }
  }
}

}  // namespace

// The "appid" and "installdir" of the top-level "AppState" block of
// KeyValues text; nothing when the text breaks read_key_values()' rules,
// nests deeper than kManifestMaxDepth, has an appid of other than 1 to 20
// digits, or gives AppState, appid or installdir more than once or not at
// all.
std::optional<AppManifest> parse_app_manifest(std::string_view text) {
  bool seen_app_state = false, in_app_state = false;
  std::optional<std::string> appid, installdir;
  bool ok = read_key_values(text, kManifestMaxDepth, [&](const KeyValue& kv) {
    if (kv.depth == 0) {
      in_app_state = false;
      if (!same_key(kv.key, "AppState")) return true;
      if (!kv.block || seen_app_state) return false;
      seen_app_state = in_app_state = true;
      return true;
    }
    if (!in_app_state || kv.depth != 1) return true;
    std::optional<std::string>* field = same_key(kv.key, "appid")        ? &appid
                                        : same_key(kv.key, "installdir") ? &installdir
                                                                         : nullptr;
    if (!field) return true;
    // A block, or a second one: which one is meant?
    if (kv.block || *field) return false;
    *field = kv.value;
    return true;
  });
  if (!ok || !appid || !installdir || !is_app_id(*appid)) return std::nullopt;
  return AppManifest{std::move(*appid), std::move(*installdir)};
}

std::optional<AppManifest> read_app_manifest(int steamapps_fd, const char* name) {
  std::optional<std::string> text = read_capped_file(steamapps_fd, name, kManifestMaxBytes);
  if (!text) return std::nullopt;
  return parse_app_manifest(*text);
}

// The app manifests of every library (on the working directory's path `dir`,
// and of the installations below `home`, which may be null) whose
// common/INSTALLDIR is in `chain`, and the non-Steam games of
// ROOT/userdata/*/config/shortcuts.vdf whose start directory is. A game's
// prefix is compatdata/APPID/pfx of its library, or of another library of
// its installation; a game with no such prefix has a record that says
// Steam has made none (PrefixRecord::made). Sys_error
// "LIBRARY/steamapps: text" when several apps of one library with a prefix
// are installed there, as then the right one cannot be told.
std::vector<PrefixRecord> steam_records(const std::string& dir, const DirChain& chain,
                                        const char* home) {
  const SteamLibraries all = steam_libraries(dir, home);
  std::vector<PrefixRecord> records;
  for (const SteamLibrary& lib : all.libraries)
    if (std::optional<PrefixRecord> r = library_record(all, lib, chain))
      records.push_back(std::move(*r));
  for (std::size_t steam = 0; steam < all.roots.size(); ++steam)
    shortcut_records(all, static_cast<int>(steam), chain, home, records);
  return records;
}

}  // namespace modprep
