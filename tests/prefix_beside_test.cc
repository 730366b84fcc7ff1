// Whole-program tests: a Wine prefix laid out beside the game, which no
// launcher's record names: a GOG client's INSTALL_DIR/prefix, an
// installer's DIR/game beside DIR/prefix, a Lutris game's DIR/pfx above its
// executable.
#include "launcher_layouts.h"

namespace modprep_test {
namespace {

class PrefixBeside : public LauncherLayouts {
 protected:
  // A prefix as Wine makes it, with its registry file `reg`.
  static void wine_prefix(const std::string& dir, const std::string& tag,
                          const char* reg = "user.reg") {
    make_prefix(dir, tag);
    write_file(dir + "/" + reg, "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\n");
  }
};

TEST_F(PrefixBeside, APrefixBesideTheGameOrAboveIt) {
  const std::string games = home() + "/Games";
  wine_prefix(games + "/GOG Games/Saga/prefix", "gog-client");
  make_dirs(games + "/GOG Games/Saga/game");
  wine_prefix(at("mnt/Saga II/prefix"), "installer", "system.reg");
  wine_prefix(games + "/saga-iii/pfx", "lutris-pfx");
  // A launcher's record naming the same game with another prefix comes
  // after the prefix beside it.
  const std::string heroic = home() + "/.config/heroic";
  make_dirs(heroic + "/gog_store");
  write_file(heroic + "/gog_store/installed.json",
             "{\"installed\": [{\"appName\": \"1\", \"install_path\": \"" + games +
                 "/GOG Games/Saga\"}]}");
  make_dirs(heroic + "/GamesConfig");
  write_file(heroic + "/GamesConfig/1.json", "{\"1\": {\"winePrefix\": \"" + at("heroic-pfx") +
                                                 "\"}}");
  make_prefix(at("heroic-pfx"), "heroic");
  // Not a prefix: a folder named prefix without a registry, and one in HOME.
  make_prefix(games + "/Unmade/prefix", "unmade");
  wine_prefix(home() + "/pfx", "home-pfx");

  run_layouts(
      {
          {"INSTALL_DIR/prefix", games + "/GOG Games/Saga", games + "/GOG Games/Saga/prefix",
           "gog-client"},
          {"DIR/game beside DIR/prefix", games + "/GOG Games/Saga/game",
           games + "/GOG Games/Saga/prefix", "gog-client"},
          {"system.reg only", at("mnt/Saga II/Data"), real("mnt/Saga II/prefix"), "installer"},
          {"DIR/pfx above the executable", games + "/saga-iii/Bin",
           games + "/saga-iii/pfx", "lutris-pfx"},
          {"no registry: no prefix", games + "/Unmade", "", ""},
          {"HOME's own pfx counts for no game", games + "/Elsewhere", "", ""},
      },
      {heroic});
}

}  // namespace
}  // namespace modprep_test
