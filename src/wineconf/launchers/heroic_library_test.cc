/*
 * Checks how Heroic's JSON records become Wine prefixes, in two stages. The first tests pass
 * literal text to the parsers and touch no file. The later ones use a fixture that writes store
 * records and settings below a scratch home, then runs the whole lookup from a working directory
 * two levels below Games. They compare prefix and level together, so a wrong match and a wrong
 * fallback both show.
 */
#include "wineconf/launchers/heroic_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace modprep {
namespace {

// The games of a record as "name=path" lines.
std::string games(HeroicStore store, std::string_view text) {
  std::string out;
  // The suffix appears only for a native game, so one string comparison covers names, paths, order
  // and the platform flag.
  for (const HeroicInstall& g : parse_heroic_installed(store, text))
    out += g.app_name + "=" + g.path + (g.native ? " native" : "") + "\n";
  return out;
}

TEST(HeroicInstalled, EachStoresRecord) {
  struct Case {
    const char* label;
    HeroicStore store;
    std::string text;
    std::string games;
  };
  // Bad entries are dropped one by one: in the GOG case, app 2 has a number for its path, the next
  // entry has no name and "junk" is no object, so two lines remain. A record of the wrong shape
  // gives nothing at all. The last case is valid JSON, but its top level is an array, so there is
  // no "installed" member to find.
  const Case cases[] = {
      {"GOG", HeroicStore::kGog,
       R"({"installed": [{"platform": "windows", "executable": "", "install_path":
          "/home/ana/Games/Heroic/Saga", "install_size": "2 GiB", "is_dlc": false,
          "version": "2.6", "appName": "1207658924", "installedWith": "gog-dl"},
          {"appName": "2", "install_path": 7}, {"install_path": "/x"}, "junk",
          {"appName": "3", "install_path": "~/Games/Heroic/Other"}]})",
       "1207658924=/home/ana/Games/Heroic/Saga\n3=~/Games/Heroic/Other\n"},
      {"Epic", HeroicStore::kLegendary,
       R"({"Saga": {"app_name": "Saga", "install_path": "/games/Saga Deluxe", "platform":
          "Windows"}, "Broken": {"install_path": null}, "List": []})",
       "Saga=/games/Saga Deluxe\n"},
      {"Amazon", HeroicStore::kNile,
       R"([{"id": "amzn1.adg.product.1", "path": "/games/Saga", "version": "x"}, {"id": "2"}])",
       "amzn1.adg.product.1=/games/Saga\n"},
      {"sideloaded", HeroicStore::kSideload,
       R"({"games": [{"runner": "sideload", "app_name": "aB3x", "title": "Saga",
          "folder_name": "/home/ana/Saga", "install": {"platform": "windows"}}]})",
       "aB3x=/home/ana/Saga\n"},
      {"ZOOM, with a BOM and CRLF", HeroicStore::kZoom,
       "\xef\xbb\xbf{\r\n  \"installed\": [\r\n    {\r\n      \"platform\": \"windows\",\r\n"
       "      \"executable\": \"Saga.exe\",\r\n      \"install_path\": \"/home/ana/Games/Heroic/"
       "S\xc3\xa1ga/\",\r\n      \"install_size\": \"1.2 GiB\",\r\n      \"is_dlc\": false,\r\n"
       "      \"version\": \"1.0\",\r\n      \"appName\": \"12\"\r\n    },\r\n    {\"appName\": "
       "12, \"install_path\": \"/x\"}\r\n  ]\r\n}\r\n",
       "12=/home/ana/Games/Heroic/S\xc3\xa1ga/\n"},
      {"native platforms", HeroicStore::kGog,
       R"({"installed": [{"appName": "1", "install_path": "/a", "platform": "linux"},
          {"appName": "2", "install_path": "/b", "platform": "osx"},
          {"appName": "3", "install_path": "/c", "platform": "Windows"}]})",
       "1=/a native\n2=/b native\n3=/c\n"},
      {"Epic on a Mac", HeroicStore::kLegendary,
       R"({"Saga": {"install_path": "/a", "platform": "Mac"}})", "Saga=/a native\n"},
      {"sideloaded for Linux", HeroicStore::kSideload,
       R"({"games": [{"app_name": "x", "folder_name": "/a", "install": {"platform": "linux"}}]})",
       "x=/a native\n"},
      {"the wrong shape", HeroicStore::kGog, R"({"installed": {"appName": "1"}})", ""},
      {"an array where an object is", HeroicStore::kLegendary, R"([{"install_path": "/x"}])", ""},
      {"not JSON", HeroicStore::kNile, "[{\"id\": \"1\", \"path\": \"/x\"}", ""},
      {"empty", HeroicStore::kSideload, "", ""},
      {"nested deep", HeroicStore::kGog, std::string(100000, '[') + std::string(100000, ']'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(games(c.store, c.text), c.games) << c.label;
}

TEST(HeroicSettings, PrefixAndProton) {
  struct Case {
    const char* label;
    std::string text;
    std::string key;
    std::optional<std::string> prefix;
    // Unset differs from false: game_prefix takes the value from config.json only when the game's
    // own settings leave it unset, while false overrides a Proton default.
    std::optional<bool> proton;
  };
  // A winePrefix that is a number and a wineVersion that is a string are treated as missing, just
  // like a key for another app.
  const Case cases[] = {
      {"a game's", R"({"Saga": {"winePrefix": "/p/Saga", "wineVersion": {"bin":
          "/usr/bin/wine", "name": "Wine - 8.0", "type": "wine"}}, "version": "v0"})",
       "Saga", "/p/Saga", false},
      {"Proton", R"({"Saga": {"winePrefix": "~/p", "wineVersion": {"type": "proton"}}})", "Saga",
       "~/p", true},
      {"the defaults", R"({"defaultSettings": {"winePrefix": "/d"}, "version": "v0"})",
       "defaultSettings", "/d", std::nullopt},
      {"another app's", R"({"Other": {"winePrefix": "/p"}})", "Saga", std::nullopt, std::nullopt},
      {"of other types", R"({"Saga": {"winePrefix": 1, "wineVersion": "proton"}})", "Saga",
       std::nullopt, std::nullopt},
      {"not JSON", R"({"Saga": {"winePrefix": "/p")", "Saga", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HeroicWine wine = parse_heroic_settings(c.text, c.key);
    EXPECT_EQ(wine.prefix, c.prefix) << c.label;
    EXPECT_EQ(wine.proton, c.proton) << c.label;
  }
}

}  // namespace
}  // namespace modprep

namespace modprep {
namespace {

// A Heroic configuration below a scratch home.
class HeroicConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/modprep-heroic-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    // Resolves symbolic links in the scratch path, so that the working directory and the expected
    // strings share one spelling. The buffer comes from malloc, hence the free below.
    char* real = realpath(name, nullptr);
    home_ = real;
    free(real);
    config_ = home_ + "/.config/heroic";
    // An ofstream creates a file but not its parent directories, so these must exist before
    // write() is called.
    std::filesystem::create_directories(config_ + "/gog_store");
    std::filesystem::create_directories(config_ + "/GamesConfig");
    std::filesystem::create_directories(home_ + "/Games/Saga/Data");
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Replaces the file when it exists, which lets a test change a setting halfway. Binary mode
  // keeps the bytes as given.
  void write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(config_ + "/" + rel, std::ios::binary) << bytes;
  }
  // The prefixes the records give the game in ~/Games/Saga/Data.
  std::vector<std::string> prefixes() const {
    std::vector<std::string> found;
    // The level counts upwards from the working directory: a game installed in Data has level 0,
    // one in Saga has level 1.
    for (const PrefixRecord& r : heroic_records(DirChain(home_ + "/Games/Saga/Data", home_.c_str()),
                                                home_.c_str()))
      found.push_back(r.prefix + " " + std::to_string(r.level));
    return found;
  }

  // config_ is derived from home_ in SetUp, and write() takes paths relative to it.
  std::string home_, config_;
};

// Game 1 lies at level 1 and "../x" at level 0, while game 2 is outside the chain and yields no
// record. Results keep the order of installed.json, not of nearness.
TEST_F(HeroicConfig, SettingsOfTheGameElseHeroicsDefaults) {
  write("config.json", R"({"defaultSettings": {"winePrefix": "~/Default", "wineVersion":
        {"type": "proton"}}})");
  // An app name that would lead out of GamesConfig reads no settings there.
  write("gog_store/installed.json",
        R"({"installed": [{"appName": "1", "install_path": "~/Games/Saga"},
            {"appName": "../x", "install_path": "~/Games/Saga/Data"},
            {"appName": "2", "install_path": "~/Games/Other"}]})");
  write("GamesConfig/1.json", R"({"1": {"winePrefix": "/p/one"}})");
  // GamesConfig/../x.json would resolve to this file, and its key matches the app name, so
  // /p/outside would turn up in the results if the name were not refused.
  write("x.json", R"({"../x": {"winePrefix": "/p/outside"}})");
  // Game 1 has a prefix of its own and Proton from the defaults.
  EXPECT_EQ(prefixes(), (std::vector<std::string>{"/p/one/pfx 1", home_ + "/Default/pfx 0"}));
  // Now the game states both its prefix and a type other than Proton, so config.json is not
  // consulted for it and "/pfx" disappears.
  write("GamesConfig/1.json",
        R"({"1": {"winePrefix": "/p/one", "wineVersion": {"type": "wine"}}})");
  // A damaged config.json still counts as present, so "../x" falls back to "default" rather than
  // "shared". With no Proton setting left, nothing is appended.
  write("config.json", "{damaged");
  EXPECT_EQ(prefixes(),
            (std::vector<std::string>{"/p/one 1", home_ + "/Games/Heroic/Prefixes/default 0"}));
}

// With no winePrefix in the game's settings nor in config.json, the prefix
// Heroic runs a Windows game in: its default one, or the shared one while
// it has written no config.json; pfx below it under Proton.
TEST_F(HeroicConfig, WithoutAPrefixHeroicsOwnDefault) {
  const std::string prefixes_dir = home_ + "/Games/Heroic/Prefixes/";
  struct Case {
    const char* label;
    std::string platform, settings, config;  // config: empty for no config.json
    std::vector<std::string> prefixes;
  };
  // Being native only switches off the built-in fallback: without a winePrefix the game gives no
  // record, but a prefix named in its settings is still used. Proton adds "/pfx" to the fallback
  // directory whether the game or the defaults ask for it.
  const Case cases[] = {
      {"no settings", "windows", "", R"({"defaultSettings": {"language": "en"}, "version": "v0"})",
       {prefixes_dir + "default 0"}},
      {"no config.json", "windows", "", "", {prefixes_dir + "shared 0"}},
      {"Proton in its settings",
       "windows", R"({"1": {"wineVersion": {"type": "proton"}}, "version": "v0", "explicit": false})",
       R"({"defaultSettings": {}})", {prefixes_dir + "default/pfx 0"}},
      {"Proton in the defaults", "windows", "",
       R"({"defaultSettings": {"wineVersion": {"type": "proton", "name": "GE-Proton9-20"}}})",
       {prefixes_dir + "default/pfx 0"}},
      {"a native game", "linux", "", R"({"defaultSettings": {}})", {}},
      {"a native game with a prefix named", "linux", R"({"1": {"winePrefix": "/p/n"}})", "",
       {"/p/n 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one scratch home, so files left by the previous round must go first; an
    // empty string then really means an absent file. Removing a file that does not exist is no
    // error here.
    std::filesystem::remove(config_ + "/config.json");
    std::filesystem::remove(config_ + "/GamesConfig/1.json");
    if (!c.config.empty()) write("config.json", c.config);
    if (!c.settings.empty()) write("GamesConfig/1.json", c.settings);
    // The platform is spliced into the JSON text. The install path ends in a slash and must still
    // match the working directory at level 0.
    write("gog_store/installed.json", R"({"installed": [{"appName": "1", "platform": ")" +
                                          c.platform +
                                          R"(", "install_path": "~/Games/Saga/Data/"}]})");
    EXPECT_EQ(prefixes(), c.prefixes);
  }
}

}  // namespace
}  // namespace modprep
