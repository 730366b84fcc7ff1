// Whole-program tests: the prefix of a game that Lutris installed.
#include <sys/stat.h>

#include "launcher_layouts.h"

namespace modprep_test {
namespace {

class Lutris : public LauncherLayouts {
 protected:
  // A game file in `games` named `slug`, with the fields given.
  static void game(const std::string& games, const std::string& slug, const std::string& fields) {
    make_dirs(games);
    write_file(games + "/" + slug + "-1700000000.yml",
               "game:\n" + fields + "game_slug: " + slug + "\nname: Saga\nrunner: wine\n"
               "system:\n  disable_runtime: false\nwine:\n  version: lutris-7.2-2-x86_64\n");
  }
};

TEST_F(Lutris, TheGameFileOfTheGameHereGivesItsPrefix) {
  const std::string data = home() + "/.local/share/lutris/games",
                    config = home() + "/.config/lutris/games",
                    flat = home() + "/.var/app/net.lutris.Lutris/data/lutris/games",
                    flat_config = home() + "/.var/app/net.lutris.Lutris/config/lutris/games";
  const std::string games = home() + "/Games";
  // A game outside its prefix, by its executable; one by its working
  // directory; one of the older configuration directory; one no longer
  // installed; one whose prefix is missing; one that runs without Wine.
  game(data, "saga", "  exe: " + games + "/Saga GOTY/Bin/Saga.exe\n  prefix: ~/Games/prefixes/saga\n");
  make_prefix(games + "/prefixes/saga", "exe");
  game(data, "saga-ii", "  exe: /opt/launchers/run.exe\n  working_dir: '" + at("mnt/Saga II") +
                            "'\n  prefix: '" + games + "/prefixes/Saga II'\n");
  make_prefix(games + "/prefixes/Saga II", "working-dir");
  game(config, "old", "  exe: " + at("mnt/Old/Old.exe") + "\n  prefix: " + games + "/prefixes/old\n");
  make_prefix(games + "/prefixes/old", "old-config");
  game(data, "gone", "  exe: " + games + "/Gone/Gone.exe\n  prefix: " + games + "/prefixes/gone\n");
  make_prefix(games + "/prefixes/gone", "gone");
  game(data, "broken", "  exe: " + games + "/Broken/x.exe\n  prefix: " + games + "/prefixes/none\n");
  game(data, "native", "  exe: " + games + "/Native/native.x86_64\n");
  // Lutris' Flatpak, in both of its directories.
  game(flat, "flat", "  exe: " + games + "/Flat/Flat.exe\n  prefix: " + games + "/prefixes/flat\n");
  make_prefix(games + "/prefixes/flat", "flatpak");
  game(flat_config, "flat-old", "  working_dir: " + games + "/Flat Old\n  prefix: " + games +
                                    "/prefixes/flat-old\n");
  make_prefix(games + "/prefixes/flat-old", "flatpak-config");
  // Not YAML, beside them, naming Saga.
  write_file(data + "/damaged.yml", "game: {exe: " + games + "/Saga GOTY/Bin/Saga.exe\n");

  run_layouts(
      {
          {"by its executable", games + "/Saga GOTY/Bin", games + "/prefixes/saga", "exe"},
          {"deep inside the game", games + "/Saga GOTY/Bin/Data/Override", games + "/prefixes/saga",
           "exe"},
          {"by its working directory", at("mnt/Saga II"), games + "/prefixes/Saga II",
           "working-dir"},
          {"the older directory", at("mnt/Old"), games + "/prefixes/old", "old-config"},
          {"the Flatpak", games + "/Flat", games + "/prefixes/flat", "flatpak"},
          {"the Flatpak's older directory", games + "/Flat Old", games + "/prefixes/flat-old",
           "flatpak-config"},
          {"a game without Wine", games + "/Native", "", ""},
          {"above the executable's directory", games + "/Saga GOTY", "", ""},
          {"its prefix is missing", games + "/Broken", "", "",
           missing_prefix(data + "/broken-1700000000.yml", games + "/prefixes/none")},
      },
      {data, config, flat, flat_config});
}

}  // namespace
}  // namespace modprep_test

namespace modprep_test {
namespace {

// Game files that are no regular file, too large, nested too deeply or
// damaged, each naming the game with a prefix of its own: every one is
// passed over (any of them read would end the run with the report of
// several prefixes), so the one good file gives the prefix, and a FIFO
// stops nothing.
TEST_F(Lutris, GameFilesThatCannotBeTrustedArePassedOver) {
  const std::string data = home() + "/.local/share/lutris/games", games = home() + "/Games";
  const std::string cwd = games + "/Saga";
  make_game(cwd);
  auto file = [&](const std::string& tag, const std::string& tail = "") {
    make_prefix(games + "/prefixes/" + tag, tag);
    return "game:\n  exe: " + cwd + "/Saga.exe\n  prefix: " + games + "/prefixes/" + tag + "\n" +
           tail;
  };
  game(data, "good", "  exe: " + cwd + "/Saga.exe\n  prefix: " + games + "/prefixes/good\n");
  make_prefix(games + "/prefixes/good", "good");
  const std::string large = file("large");
  write_file(data + "/large.yml", large + "# " + std::string((1 << 20) - large.size() - 1, 'x'));
  write_file(data + "/deep.yml",
             file("deep", "z: " + std::string(65, '[') + std::string(65, ']') + "\n"));
  const std::string cut = file("cut");
  write_file(data + "/cut.yml", cut.substr(0, cut.size() - 3) + "\"");
  write_file(at("elsewhere.yml"), file("linked"));
  ASSERT_EQ(symlink(at("elsewhere.yml").c_str(), (data + "/linked.yml").c_str()), 0);
  file("fifo");
  ASSERT_EQ(mkfifo((data + "/fifo.yml").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((data + "/dir.yml").c_str(), 0755), 0);
  RunResult r = ignoring_paths_not_on_disk(
      run_modprep({.stdin_bytes = "n\ny\n", .cwd = cwd, .home = home()}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(cwd + "/linux.ini"), converted(games + "/prefixes/good", "good"));
  // Within the cap, the large file is read, and the choice can no longer be
  // made.
  write_file(data + "/large.yml", large + "# " + std::string((1 << 20) - large.size() - 3, 'x'));
  r = run_modprep({.stdin_bytes = "n\ny\n", .cwd = cwd, .home = home()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Several launchers name this directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace modprep_test
