#include "wineconf/launchers/heroic_library.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "wineconf/launchers/launcher_files.h"

namespace modprep {

namespace {

using Json = nlohmann::json;

// `text` as JSON, or a discarded value: no exception for a damaged file.
Json parse_json(std::string_view text) {
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

// The member `key` of `j` when `j` is an object that has it.
const Json* member(const Json& j, const std::string& key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() ? &*it : nullptr;
}

// The string `key` of the object `j`.
std::optional<std::string> string_at(const Json& j, const std::string& key) {
  const Json* m = member(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The object `key` of the object `j`.
const Json* object_at(const Json& j, const std::string& key) {
  const Json* m = member(j, key);
  return m && m->is_object() ? m : nullptr;
}

// The array `key` of the object `j`, or `j` itself with a null key.
const Json* array_at(const Json& j, const char* key) {
  if (!key) return j.is_array() ? &j : nullptr;
  const Json* m = member(j, key);
  return m && m->is_array() ? m : nullptr;
}

// Whether the platform of a store's `entry` ("platform", or a sideloaded
// game's "install.platform") is one that Heroic runs without Wine.
bool is_native(const Json& entry) {
  std::optional<std::string> platform = string_at(entry, "platform");
  if (const Json* install = object_at(entry, "install"); !platform && install)
    platform = string_at(*install, "platform");
  if (!platform) return false;
  for (char& c : *platform)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return *platform == "linux" || *platform == "mac" || *platform == "osx";
}

// Adds the game that `entry` of a store's record names, when it gives both fields.
void add_install(std::vector<HeroicInstall>& games, const Json& entry, const char* name_key,
                 const char* path_key) {
  std::optional<std::string> name = string_at(entry, name_key), path = string_at(entry, path_key);
  if (name && path) games.push_back({std::move(*name), std::move(*path), is_native(entry)});
}

// Where a store keeps its record, and the record's shape.
struct StoreFile {
  const char* path;      // below CONFIG
  const char* array;     // the key of the array of games; null: the top level
  const char* name_key;  // null: the top level is an object keyed by app name
  const char* path_key;
};

const StoreFile& store_file(HeroicStore store) {
  static const StoreFile files[] = {
      {.path = "gog_store/installed.json",
       .array = "installed",
       .name_key = "appName",
       .path_key = "install_path"},
      {.path = "legendaryConfig/legendary/installed.json",
       .array = nullptr,
       .name_key = nullptr,
       .path_key = "install_path"},
      {.path = "nile_config/nile/installed.json",
       .array = nullptr,
       .name_key = "id",
       .path_key = "path"},
      {.path = "sideload_apps/library.json",
       .array = "games",
       .name_key = "app_name",
       .path_key = "folder_name"},
      {.path = "zoom_store/installed.json",
       .array = "installed",
       .name_key = "appName",
       .path_key = "install_path"},
  };
  return files[static_cast<int>(store)];
}

}  // namespace

// Entries that lack a field, or give one as no string, are left out, and all
// of them when `text` is not JSON of the record's shape.
std::vector<HeroicInstall> parse_heroic_installed(HeroicStore store, std::string_view text) {
  const Json j = parse_json(text);
  const StoreFile& f = store_file(store);
  std::vector<HeroicInstall> games;
  if (!f.name_key) {
    // Keyed by app name.
    if (!j.is_object()) return games;
    for (auto it = j.begin(); it != j.end(); ++it)
      if (std::optional<std::string> path = string_at(*it, f.path_key))
        games.push_back({it.key(), std::move(*path), is_native(*it)});
    return games;
  }
  if (const Json* list = array_at(j, f.array))
    for (const Json& entry : *list) add_install(games, entry, f.name_key, f.path_key);
  return games;
}

// Fields that are missing or of another type stay empty, as does all of it
// for text that is not JSON.
HeroicWine parse_heroic_settings(std::string_view text, const std::string& key) {
  const Json j = parse_json(text);
  HeroicWine wine;
  const Json* settings = object_at(j, key);
  if (!settings) return wine;
  wine.prefix = string_at(*settings, "winePrefix");
  if (const Json* version = object_at(*settings, "wineVersion"))
    if (std::optional<std::string> type = string_at(*version, "type"))
      wine.proton = *type == "proton";
  return wine;
}

namespace {

// A record of Heroic's, capped in size.
std::optional<std::string> read_record(const std::string& path) {
  return read_capped_file(AT_FDCWD, path.c_str(), kRecordMaxBytes);
}

// The prefix of `game` that the settings below `config` give, else Heroic's
// default for a game it runs with Wine: the one it names in config.json,
// or, before it has written that, the shared one.
std::optional<std::string> game_prefix(const std::string& config, const HeroicInstall& game,
                                       const char* home) {
  const std::string& app = game.app_name;
  HeroicWine own, defaults;
  // An app name is the store's; one that would reach out of GamesConfig is
  // no name of a file there.
  if (app.find_first_of(std::string_view("/\0", 2)) == std::string::npos && app != "." &&
      app != "..")
    if (std::optional<std::string> text = read_record(config + "/GamesConfig/" + app + ".json"))
      own = parse_heroic_settings(*text, app);
  bool has_config = false;
  if (!own.prefix || !own.proton)
    if (std::optional<std::string> text = read_record(config + "/config.json")) {
      defaults = parse_heroic_settings(*text, "defaultSettings");
      has_config = true;
    }
  std::optional<std::string> prefix = own.prefix ? own.prefix : defaults.prefix;
  if (!prefix && !game.native && home)
    prefix = std::string(home) + "/Games/Heroic/Prefixes/" + (has_config ? "default" : "shared");
  std::optional<std::string> path = prefix ? launcher_path(*prefix, home) : std::nullopt;
  if (path && (own.proton ? *own.proton : defaults.proton.value_or(false))) *path += "/pfx";
  return path;
}

// Adds the records of the configuration `config` that name a directory of
// `chain`.
void config_records(const std::string& config, const DirChain& chain, const char* home,
                    std::vector<PrefixRecord>& records) {
  for (HeroicStore store : {HeroicStore::kGog, HeroicStore::kLegendary, HeroicStore::kNile,
                            HeroicStore::kSideload, HeroicStore::kZoom}) {
    const std::string file = config + "/" + store_file(store).path;
    std::optional<std::string> text = read_record(file);
    if (!text) continue;
    for (const HeroicInstall& game : parse_heroic_installed(store, *text)) {
      std::optional<std::string> dir = launcher_path(game.path, home);
      std::optional<int> level = dir ? chain.level_of(*dir) : std::nullopt;
      if (!level) continue;
      // A native game has no prefix: Heroic runs it without Wine.
      std::optional<std::string> prefix = game_prefix(config, game, home);
      if (prefix)
        records.push_back({.record = file + " (" + game.app_name + ")",
                           .prefix = std::move(*prefix),
                           .level = *level});
    }
  }
}

}  // namespace

std::vector<PrefixRecord> heroic_records(const DirChain& chain, const char* home) {
  std::vector<std::string> configs;
  if (std::optional<std::string> xdg = base_dir("XDG_CONFIG_HOME", home, ".config"))
    configs.push_back(*xdg + "/heroic");
  if (home)
    configs.push_back(std::string(home) + "/.var/app/com.heroicgameslauncher.hgl/config/heroic");
  std::vector<PrefixRecord> records;
  for (const std::string& config : configs) config_records(config, chain, home, records);
  return records;
}

}  // namespace modprep
