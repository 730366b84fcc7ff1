/*
 * Finds the Lutris games that name the working directory or one above it. lutris_records() goes
 * through the settings directories, has each .yml file parsed into a LutrisGame, and keeps a
 * PrefixRecord for a game that has both a usable prefix and a level in the chain. Choosing among
 * the records is left to choose_prefix().
 */
#include "wineconf/launchers/lutris_games.h"

#include "wineconf/launchers/launcher_files.h"
#include "wineconf/launchers/yaml_doc.h"

namespace modprep {

LutrisGame parse_lutris_game(std::string_view text) {
  // Text that is not YAML returns this with its fields unset; having no prefix, it then gives no
  // record.
  LutrisGame game;
  std::optional<YamlDoc> doc = YamlDoc::parse(text);
  if (!doc) return game;
  YamlDoc::Node fields = doc->at(doc->root(), "game");
  game.exe = doc->scalar(doc->at(fields, "exe"));
  game.working_dir = doc->scalar(doc->at(fields, "working_dir"));
  game.prefix = doc->scalar(doc->at(fields, "prefix"));
  return game;
}

namespace {

// The level of the nearest directory of `chain` that `game` names.
std::optional<int> game_level(const LutrisGame& game, const DirChain& chain, const char* home) {
  std::optional<int> level;
  // The cut keeps the last slash: "/g/Saga/Saga.exe" is looked up as "/g/Saga/", and "/x.exe" as
  // "/" rather than an empty path.
  if (std::optional<std::string> exe = game.exe ? launcher_path(*game.exe, home) : std::nullopt)
    level = chain.level_of(exe->substr(0, exe->rfind('/') + 1));
  // The smaller level wins: an exe at level 2 and a working_dir at level 0 give 0.
  if (std::optional<std::string> dir =
          game.working_dir ? launcher_path(*game.working_dir, home) : std::nullopt)
    if (std::optional<int> l = chain.level_of(*dir); l && (!level || *l < *level)) level = l;
  return level;
}

}  // namespace

std::vector<PrefixRecord> lutris_records(const DirChain& chain, const char* home) {
  std::vector<std::string> dirs;
  if (std::optional<std::string> data = base_dir("XDG_DATA_HOME", home, ".local/share"))
    dirs.push_back(*data + "/lutris/games");
  if (std::optional<std::string> config = base_dir("XDG_CONFIG_HOME", home, ".config"))
    dirs.push_back(*config + "/lutris/games");
  // The Flatpak's directories hang on home alone, whatever the XDG variables say.
  if (home) {
    dirs.push_back(std::string(home) + "/.var/app/net.lutris.Lutris/data/lutris/games");
    dirs.push_back(std::string(home) + "/.var/app/net.lutris.Lutris/config/lutris/games");
  }
  std::vector<PrefixRecord> records;
  for (const std::string& dir : dirs)
    for_each_record(dir, ".yml", kYamlMaxBytes, [&](const std::string& path,
                                                    const std::string& text) {
      LutrisGame game = parse_lutris_game(text);
      std::optional<std::string> prefix =
          game.prefix ? launcher_path(*game.prefix, home) : std::nullopt;
      // A game with no prefix runs without Wine.
      if (!prefix) return;
      if (std::optional<int> level = game_level(game, chain, home))
        records.push_back({.record = path, .prefix = std::move(*prefix), .level = *level});
    });
  return records;
}

}  // namespace modprep
