/*
 * Runs parse_lutris_game() on whole file texts and compares the three fields it takes. A field
 * that is absent or of another kind comes back unset, not as an error.
 */
#include "wineconf/launchers/lutris_games.h"

#include <gtest/gtest.h>

namespace modprep {
namespace {

TEST(LutrisGame, TheGameFields) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> exe, working_dir, prefix;
  };
  // The values [a] and {a: 1} are valid YAML, but a sequence and a mapping, not scalars. A prefix
  // below "wine" is not taken, as only "game" is looked in. The last text never closes its brace,
  // so the parse itself fails.
  const Case cases[] = {
      {"as Lutris writes it",
       "game:\n  arch: win64\n  exe: /home/ana/Games/saga/drive_c/GOG Games/Saga/Saga.exe\n"
       "  prefix: /home/ana/Games/saga\n  working_dir: /home/ana/Games/saga/drive_c/GOG Games\n"
       "game_slug: saga\nname: Saga\nrunner: wine\nsystem: {}\nwine:\n  version: lutris-7.2\n",
       "/home/ana/Games/saga/drive_c/GOG Games/Saga/Saga.exe",
       "/home/ana/Games/saga/drive_c/GOG Games", "/home/ana/Games/saga"},
      {"a native game", "game:\n  exe: /games/saga/saga.x86_64\n", "/games/saga/saga.x86_64",
       std::nullopt, std::nullopt},
      {"fields of other kinds", "game:\n  exe: [a]\n  prefix: {a: 1}\n", std::nullopt,
       std::nullopt, std::nullopt},
      {"no game", "wine:\n  prefix: /p\n", std::nullopt, std::nullopt, std::nullopt},
      {"not YAML", "game: {exe: /a\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    LutrisGame g = parse_lutris_game(c.text);
    EXPECT_EQ(g.exe, c.exe) << c.label;
    EXPECT_EQ(g.working_dir, c.working_dir) << c.label;
    EXPECT_EQ(g.prefix, c.prefix) << c.label;
  }
}

}  // namespace
}  // namespace modprep
