/*
 * Feeds YAML text straight to the two bottle parsers and checks which strings they give back as
 * written.
 */
#include "wineconf/launchers/bottles.h"

#include <gtest/gtest.h>

namespace modprep {
namespace {

TEST(Bottle, ExternalProgramsAndThePlaceholder) {
  // Entry b2 has no path and b3 gives a sequence, so neither adds a string; the top-level Path is
  // ignored because only children of External_Programs are read.
  EXPECT_EQ(parse_bottle_programs(
                "Arch: win64\nCustom_Path: false\nEnvironment: Gaming\n"
                "External_Programs:\n  0c5a7f42-1:\n    arguments: ''\n    executable: Saga.exe\n"
                "    name: Saga\n    path: /home/ana/Games/Saga/Saga.exe\n"
                "  b2:\n    name: No path\n  b3:\n    path: [x]\n"
                "  b4:\n    path: \"/mnt/Other Game/run.exe\"\nName: Games\nPath: Games\n"),
            (std::vector<std::string>{"/home/ana/Games/Saga/Saga.exe", "/mnt/Other Game/run.exe"}));
  EXPECT_EQ(parse_bottle_programs("External_Programs: {}\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_bottle_programs("External_Programs: [a]\n"), std::vector<std::string>{});
  // The flow mapping is never closed, so parsing fails and no path is returned.
  EXPECT_EQ(parse_bottle_programs("External_Programs:\n  a: {path: /x\n"),
            std::vector<std::string>{});
  EXPECT_EQ(parse_bottle_placeholder("Path: /mnt/bottles/Games\n"), "/mnt/bottles/Games");
  // The key must match in case.
  EXPECT_EQ(parse_bottle_placeholder("path: /x\n"), std::nullopt);
  EXPECT_EQ(parse_bottle_placeholder("- Path\n"), std::nullopt);
}

}  // namespace
}  // namespace modprep
