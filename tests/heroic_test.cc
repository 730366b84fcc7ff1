// Whole-program tests: the prefix of a game that Heroic installed.
#include "launcher_layouts.h"

namespace modprep_test {
namespace {

class Heroic : public LauncherLayouts {
 protected:
  std::string config() const { return home() + "/.config/heroic"; }
  std::string flatpak() const {
    return home() + "/.var/app/com.heroicgameslauncher.hgl/config/heroic";
  }
  // GamesConfig/APP.json below `config`, naming `prefix`, run with Proton
  // when `proton`.
  static void settings(const std::string& config, const std::string& app,
                       const std::string& prefix, bool proton = false) {
    make_dirs(config + "/GamesConfig");
    write_file(config + "/GamesConfig/" + app + ".json",
               "{\n  \"" + app + "\": {\n    \"autoInstallDxvk\": true,\n    \"winePrefix\": \"" +
                   prefix + "\",\n    \"wineVersion\": {\n      \"bin\": \"/usr/bin/wine\",\n"
                   "      \"name\": \"Wine\",\n      \"type\": \"" +
                   (proton ? "proton" : "wine") + "\"\n    }\n  },\n  \"version\": \"v0\"\n}\n");
  }
};

TEST_F(Heroic, EachStoresGameGetsThePrefixOfItsSettings) {
  const std::string games = home() + "/Games/Heroic", prefixes = games + "/Prefixes/default";
  // GOG: two games, one of them no longer installed, and one whose
  // settings name a prefix that is not there.
  make_dirs(config() + "/gog_store");
  write_file(config() + "/gog_store/installed.json",
             "{\"installed\": [{\"platform\": \"windows\", \"executable\": \"\", "
             "\"install_path\": \"" + games + "/Saga\", \"appName\": \"1207658924\", "
             "\"installedWith\": \"gog-dl\"}, {\"appName\": \"1300\", \"install_path\": \"" +
                 games + "/Gone\"}, {\"appName\": \"1400\", \"install_path\": \"~/Games/Heroic/"
                 "Broken\"}]}");
  make_prefix(prefixes + "/Saga", "gog");
  settings(config(), "1207658924", prefixes + "/Saga");
  make_prefix(prefixes + "/Gone", "gone");
  settings(config(), "1300", prefixes + "/Gone");
  settings(config(), "1400", "~/Games/Heroic/Prefixes/default/Broken");
  // Epic, with spaces and capitals, run with Proton: its prefix is pfx.
  make_dirs(config() + "/legendaryConfig/legendary");
  write_file(config() + "/legendaryConfig/legendary/installed.json",
             "{\"SagaDeluxe\": {\"app_name\": \"SagaDeluxe\", \"install_path\": \"" + games +
                 "/Saga Deluxe Edition\", \"platform\": \"Windows\"}}");
  make_prefix(prefixes + "/Saga Deluxe Edition/pfx", "epic-proton");
  settings(config(), "SagaDeluxe", prefixes + "/Saga Deluxe Edition", true);
  // Amazon, installed outside the home directory, with Heroic's default
  // prefix and no settings of its own.
  make_dirs(config() + "/nile_config/nile");
  write_file(config() + "/nile_config/nile/installed.json",
             "[{\"id\": \"amzn1.adg.product.7\", \"path\": \"" + at("mnt/Games/Saga Amazon") +
                 "\", \"version\": \"1\"}]");
  write_file(config() + "/config.json",
             "{\"defaultSettings\": {\"winePrefix\": \"" + prefixes + "/Shared\"}, "
             "\"version\": \"v0\"}");
  make_prefix(prefixes + "/Shared", "default-settings");
  // Sideloaded.
  make_dirs(config() + "/sideload_apps");
  write_file(config() + "/sideload_apps/library.json",
             "{\"games\": [{\"runner\": \"sideload\", \"app_name\": \"xY7\", \"title\": \"Saga\","
             " \"folder_name\": \"" + at("mnt/Sideloaded") + "\"}]}");
  make_prefix(prefixes + "/Sideloaded", "sideload");
  settings(config(), "xY7", prefixes + "/Sideloaded");
  // Heroic's Flatpak, with a prefix below "~".
  make_dirs(flatpak() + "/gog_store");
  write_file(flatpak() + "/gog_store/installed.json",
             "{\"installed\": [{\"appName\": \"99\", \"install_path\": \"~/Games/Heroic/Flat\"}]}");
  make_prefix(games + "/Prefixes/flat", "flatpak");
  settings(flatpak(), "99", "~/Games/Heroic/Prefixes/flat");

  const std::string broken =
      missing_prefix(config() + "/gog_store/installed.json (1400)", prefixes + "/Broken");
  run_layouts(
      {
          {"GOG", games + "/Saga", prefixes + "/Saga", "gog"},
          {"GOG, deep inside the game", games + "/Saga/Data/Override", prefixes + "/Saga", "gog"},
          {"Epic with Proton", games + "/Saga Deluxe Edition", prefixes + "/Saga Deluxe Edition/pfx",
           "epic-proton"},
          {"Amazon, Heroic's default prefix", at("mnt/Games/Saga Amazon/Bin"),
           prefixes + "/Shared", "default-settings"},
          {"sideloaded", at("mnt/Sideloaded"), prefixes + "/Sideloaded", "sideload"},
          {"the Flatpak", games + "/Flat", games + "/Prefixes/flat", "flatpak"},
          {"no record names it", games + "/Unlisted", "", ""},
          {"its prefix is missing", games + "/Broken/Data", "", "", broken},
      },
      {config(), flatpak()});
}

// The stores' files as Heroic writes them, with no winePrefix for a game:
// Heroic runs a Windows game in its own default prefix, a native one
// without Wine.
TEST_F(Heroic, WithoutAPrefixAWindowsGameRunsInHeroicsDefault) {
  const std::string games = home() + "/Games/Heroic", prefixes = games + "/Prefixes";
  // ZOOM: the GOG store's shape, with a BOM, CRLF, a UTF-8 name, a trailing
  // slash and a game no longer installed; its settings have no winePrefix.
  make_dirs(config() + "/zoom_store");
  write_file(config() + "/zoom_store/installed.json",
             "\xef\xbb\xbf{\r\n  \"installed\": [\r\n    {\r\n      \"platform\": \"windows\",\r\n"
             "      \"executable\": \"S\xc3\xa1ga.exe\",\r\n      \"install_path\": \"" + games +
                 "/S\xc3\xa1ga/\",\r\n      \"install_size\": \"1 GiB\",\r\n      \"appName\": "
                 "\"12\"\r\n    },\r\n    {\"appName\": \"13\", \"install_path\": \"" + games +
                 "/Gone\"}\r\n  ]\r\n}\r\n");
  make_dirs(config() + "/GamesConfig");
  write_file(config() + "/GamesConfig/12.json",
             "{\n  \"12\": {\n    \"language\": \"\"\n  },\n  \"version\": \"v0\",\n  "
             "\"explicit\": false\n}\n");
  // GOG: a Windows game run with Proton by default, and a native one.
  make_dirs(config() + "/gog_store");
  write_file(config() + "/gog_store/installed.json",
             "{\"installed\": [{\"platform\": \"windows\", \"install_path\": \"" + games +
                 "/Proton Game\", \"appName\": \"20\"}, {\"platform\": \"linux\", "
                 "\"install_path\": \"" + games + "/Native\", \"appName\": \"21\"}]}");
  write_file(config() + "/GamesConfig/20.json",
             "{\"20\": {\"wineVersion\": {\"type\": \"proton\", \"bin\": \"/p/proton\"}}}");
  write_file(config() + "/config.json",
             "{\n  \"defaultSettings\": {\n    \"defaultInstallPath\": \"" + games +
                 "\",\n    \"maxWorkers\": 0\n  },\n  \"version\": \"v0\"\n}\n");
  make_prefix(prefixes + "/default", "heroic-default");
  make_prefix(prefixes + "/default/pfx", "heroic-default-proton");
  // The Flatpak's, its config.json empty, its game of the Amazon store.
  make_dirs(flatpak() + "/nile_config/nile");
  write_file(flatpak() + "/nile_config/nile/installed.json",
             "[{\"id\": \"amzn1.adg.product.9\", \"path\": \"" + at("mnt/Amazon Saga") + "\"}]");
  write_file(flatpak() + "/config.json", "");

  run_layouts(
      {
          {"ZOOM, no winePrefix", games + "/S\xc3\xa1ga", prefixes + "/default",
           "heroic-default"},
          {"Proton, no winePrefix", games + "/Proton Game/Bin", prefixes + "/default/pfx",
           "heroic-default-proton"},
          {"a native game", games + "/Native", "", ""},
          {"the Flatpak's, config.json empty", at("mnt/Amazon Saga"), prefixes + "/default",
           "heroic-default"},
      },
      {config(), flatpak()});
}

}  // namespace
}  // namespace modprep_test

namespace modprep_test {
namespace {

// XDG_CONFIG_HOME, when it is an absolute path, is where Heroic's
// configuration is, instead of ~/.config.
TEST_F(Heroic, XdgConfigHomeMovesTheConfiguration) {
  const std::string xdg = at("xdg"), game = home() + "/Games/Heroic/Saga";
  for (const std::string& dir : {xdg + "/heroic", config()}) {
    const std::string tag = dir == config() ? "dot-config" : "xdg";
    make_dirs(dir + "/gog_store");
    write_file(dir + "/gog_store/installed.json",
               "{\"installed\": [{\"appName\": \"1\", \"install_path\": \"" + game + "\"}]}");
    make_prefix(at(tag), tag);
    settings(dir, "1", at(tag));
  }
  make_game(game);
  const struct {
    std::vector<std::string> env;
    std::string tag;
  } cases[] = {
      {{"XDG_CONFIG_HOME=" + xdg}, "xdg"},
      {{"XDG_CONFIG_HOME=xdg"}, "dot-config"},  // relative: not a base directory
      {{"XDG_CONFIG_HOME="}, "dot-config"},
      {{}, "dot-config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    RunResult r = ignoring_paths_not_on_disk(
        run_modprep({.stdin_bytes = "n\ny\n", .cwd = game, .home = home(), .env = c.env}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(game + "/linux.ini"), converted(at(c.tag), c.tag));
  }
}

}  // namespace
}  // namespace modprep_test
