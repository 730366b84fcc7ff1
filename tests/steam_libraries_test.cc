// Whole-program tests: the prefix of a Steam game across Steam's libraries,
// and of a game added to Steam and run with Proton.
#include <cstdint>

#include "launcher_layouts.h"

namespace modprep_test {
namespace {

class SteamLibraries : public LauncherLayouts {
 protected:
  // The manifest of `appid` in the steamapps directory `steamapps`, naming
  // `installdir`.
  static void manifest(const std::string& steamapps, const std::string& appid,
                       const std::string& installdir) {
    make_dirs(steamapps);
    write_file(steamapps + "/appmanifest_" + appid + ".acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\n\t\"name\"\t\t\"" + installdir +
                   "\"\n\t\"installdir\"\t\t\"" + installdir + "\"\n}\n");
  }
  // The binary shortcuts.vdf of one user, with the games `start_dirs`.
  static std::string shortcuts(const std::vector<std::pair<std::uint32_t, std::string>>& games) {
    auto block = [](const std::string& key) { return std::string(1, '\0') + key + '\0'; };
    auto text = [](const std::string& key, const std::string& v) {
      return "\x01" + key + '\0' + v + '\0';
    };
    std::string s = block("shortcuts");
    for (std::size_t i = 0; i < games.size(); ++i) {
      s += block(std::to_string(i)) + "\x02" + "appid" + '\0';
      for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(games[i].first >> (8 * b)));
      s += text("AppName", "Saga") + text("Exe", "\"" + games[i].second + "/Saga.exe\"") +
           text("StartDir", "\"" + games[i].second + "/\"") + block("tags") + "\x08\x08";
    }
    return s + "\x08\x08";
  }
};

TEST_F(SteamLibraries, EveryLibraryOfEveryInstallationIsSearched) {
  // The first library; Steam also reaches it as ~/.steam/steam.
  const std::string main = home() + "/.local/share/Steam", apps = main + "/steamapps";
  make_dirs(home() + "/.steam");
  ASSERT_EQ(symlink("../.local/share/Steam", (home() + "/.steam/steam").c_str()), 0);
  // An SD card, listed by the path that links to where it is mounted now;
  // its games' prefixes are in the first library.
  make_dirs(at("run/media/deck/SD Card"));
  ASSERT_EQ(symlink("deck/SD Card", at("run/media/mmcblk0p1").c_str()), 0);
  const std::string card = at("run/media/deck/SD Card/steamapps");
  manifest(card, "1000", "Saga");
  make_prefix(apps + "/compatdata/1000/pfx", "sd-card");
  // A library that no installation lists, its steamapps spelt in capitals.
  const std::string old = at("mnt/Old Library/SteamApps");
  manifest(old, "2000", "Saga II");
  make_prefix(old + "/compatdata/2000/pfx", "old-library");
  write_file(apps + "/libraryfolders.vdf",
             "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + main +
                 "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + at("run/media/mmcblk0p1") +
                 "\"\n\t\t\"apps\" { \"1000\" \"1\" }\n\t}\n}\n");
  // A game directory that links to another disk.
  manifest(apps, "3000", "Linked Game");
  make_dirs(apps + "/common");
  make_dirs(at("disk2/Linked Game"));
  ASSERT_EQ(symlink(at("disk2/Linked Game").c_str(), (apps + "/common/Linked Game").c_str()), 0);
  make_prefix(apps + "/compatdata/3000/pfx", "linked");
  // A game no longer installed, with its prefix, and one never run with
  // Proton.
  manifest(apps, "4000", "Gone");
  make_prefix(apps + "/compatdata/4000/pfx", "gone");
  manifest(apps, "5000", "Native");
  // Non-Steam games: one run with Proton, one not.
  make_dirs(main + "/userdata/123456/config");
  write_file(main + "/userdata/123456/config/shortcuts.vdf",
             shortcuts({{3123456789u, at("Games/Saga Shortcut")}, {77, at("Games/Native")}}));
  make_prefix(apps + "/compatdata/3123456789/pfx", "shortcut");
  // Steam's Flatpak, whose second library (listed in the old form) holds a
  // game.
  const std::string flat = home() + "/.var/app/com.valvesoftware.Steam/.local/share/Steam";
  make_dirs(flat + "/steamapps");
  write_file(flat + "/steamapps/libraryfolders.vdf",
             "\"LibraryFolders\" { \"1\" \"" + at("mnt/flat") + "\" }");
  manifest(at("mnt/flat/steamapps"), "6000", "Flat Game");
  make_prefix(flat + "/steamapps/compatdata/6000/pfx", "flatpak");

  // The first library as Steam's first root names it, through its link.
  const std::string first = home() + "/.steam/steam/steamapps";
  run_layouts(
      {
          {"on an SD card, its prefix in the first library",
           at("run/media/deck/SD Card/steamapps/common/Saga"), first + "/compatdata/1000/pfx",
           "sd-card"},
          {"SD card through the listed link", at("run/media/mmcblk0p1/steamapps/common/Saga/Data"),
           first + "/compatdata/1000/pfx", "sd-card"},
          {"SteamApps in capitals", at("mnt/Old Library/SteamApps/common/Saga II"),
           real("mnt/Old Library/SteamApps/compatdata/2000/pfx"), "old-library"},
          {"common/DIR a link to another disk", at("disk2/Linked Game/Data"),
           first + "/compatdata/3000/pfx", "linked"},
          {"a non-Steam game", at("Games/Saga Shortcut/Override"),
           first + "/compatdata/3123456789/pfx", "shortcut"},
          {"a non-Steam game never run with Proton", at("Games/Native"), "", "",
           no_proton_prefix(home() + "/.steam/steam/userdata/123456/config/shortcuts.vdf", "77")},
          {"a game never run with Proton", apps + "/common/Native", "", "",
           no_proton_prefix(apps + "/appmanifest_5000.acf", "5000")},
          {"the Flatpak's second library", at("mnt/flat/steamapps/common/Flat Game"),
           flat + "/steamapps/compatdata/6000/pfx", "flatpak"},
      },
      {main, card, old, flat});
}

}  // namespace
}  // namespace modprep_test

namespace modprep_test {
namespace {

// Non-Steam games as shortcut tools write them: a StartDir with its opening
// quote alone, an older entry without appid whose ID Steam derives from Exe
// and AppName, a UTF-8 name and a trailing slash, and two users.
TEST_F(SteamLibraries, ShortcutsAsToolsWriteThem) {
  const std::string main = home() + "/.local/share/Steam", apps = main + "/steamapps";
  make_dirs(apps);
  auto text = [](const std::string& key, const std::string& v) {
    return "\x01" + key + '\0' + v + '\0';
  };
  auto entry = [&](const std::string& index, const std::string& fields) {
    return std::string(1, '\0') + index + '\0' + fields + std::string(1, '\0') + "tags" + '\0' +
           text("0", "Emulators") + "\x08\x08";
  };
  auto file = [](const std::string& body) {
    return std::string(1, '\0') + "shortcuts" + '\0' + body + "\x08\x08";
  };
  const std::string card = at("run/media/mmcblk0p1/games/Saga");
  // The executable as the shortcut names it, quotes and all: the ID is its
  // CRC-32 and AppName's, top bit set.
  const std::string exe = "\"/opt/S\xc3\xa1ga Old/S\xc3\xa1ga.exe\"", old_id = "3324915684";
  make_dirs(main + "/userdata/111/config");
  write_file(main + "/userdata/111/config/shortcuts.vdf",
             file(entry("0", "\x02" "appid" + std::string(1, '\0') + "\x15\xcd\x5b\x87" +
                                 text("AppName", "Saga") + text("Exe", "\"" + card + "/Saga.exe\"") +
                                 text("StartDir", "\"" + card))));
  make_dirs(main + "/userdata/222/config");
  write_file(main + "/userdata/222/config/shortcuts.vdf",
             file(entry("0", text("appname", "S\xc3\xa1ga Old") + text("exe", exe) +
                                 text("StartDir", "\"" + at("Games/S\xc3\xa1ga Old") + "/\""))));
  // 0x875bcd15 is 2270940437.
  make_prefix(apps + "/compatdata/2270940437/pfx", "open-quote");
  make_prefix(apps + "/compatdata/" + old_id + "/pfx", "derived");
  const std::string first = home() + "/.local/share/Steam/steamapps";
  run_layouts(
      {
          {"an opening quote alone", card, first + "/compatdata/2270940437/pfx", "open-quote"},
          {"no appid, the second user's", at("Games/S\xc3\xa1ga Old/Data"),
           first + "/compatdata/" + old_id + "/pfx", "derived"},
      },
      {main});
}

}  // namespace
}  // namespace modprep_test
