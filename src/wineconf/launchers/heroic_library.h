// The Wine prefix of a game that Heroic installed. Each of Heroic's stores
// keeps a record of the games it installed and where; the game's settings,
// or Heroic's defaults, name its prefix:
//
//   CONFIG/gog_store/installed.json             installed[]: appName, install_path
//   CONFIG/zoom_store/installed.json            the same
//   CONFIG/legendaryConfig/legendary/installed.json   APP: install_path
//   CONFIG/nile_config/nile/installed.json      []: id, path
//   CONFIG/sideload_apps/library.json           games[]: app_name, folder_name
//   CONFIG/GamesConfig/APP.json                 APP: winePrefix, wineVersion.type
//   CONFIG/config.json                          defaultSettings: the same
//
// with CONFIG $XDG_CONFIG_HOME/heroic (~/.config/heroic), or Heroic's
// Flatpak's ~/.var/app/com.heroicgameslauncher.hgl/config/heroic. With no
// winePrefix in either, a Windows game runs in Heroic's own default,
// ~/Games/Heroic/Prefixes/default (".../shared" before Heroic has written
// config.json). A game run with Proton has its prefix in the "pfx" below.
// The files are read, capped in size, and one that is not JSON is passed
// over; none is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wineconf/launchers/launcher_record.h"

namespace modprep {

/// The stores' records, each a file below CONFIG.
enum class HeroicStore { kGog, kLegendary, kNile, kSideload, kZoom };

/// A game that a store's record says is installed.
struct HeroicInstall {
  std::string app_name;
  std::string path;  // as the record writes it
  bool native;       // its platform is Linux or macOS: Heroic runs it without Wine
};

/// The games of the record `text` of `store` that give a name and a path as strings.
std::vector<HeroicInstall> parse_heroic_installed(HeroicStore store, std::string_view text);

/// What a game's settings say of its prefix.
struct HeroicWine {
  std::optional<std::string> prefix;  // winePrefix, as written
  std::optional<bool> proton;         // wineVersion.type is "proton"
};

/// The settings of `key` in the JSON `text`: an app name, or "defaultSettings" for config.json.
HeroicWine parse_heroic_settings(std::string_view text, const std::string& key);

/// The records of every Heroic configuration that name a directory of `chain`, with their prefix.
std::vector<PrefixRecord> heroic_records(const DirChain& chain, const char* home);

}  // namespace modprep
