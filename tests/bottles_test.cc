// Whole-program tests: the prefix of a program that Bottles runs.
#include "launcher_layouts.h"

namespace modprep_test {
namespace {

class Bottles : public LauncherLayouts {
 protected:
  // bottle.yml in `bottle`, with one external program for each path.
  static void bottle(const std::string& bottle, const std::vector<std::string>& programs) {
    std::string yml = "Arch: win64\nCustom_Path: false\nEnvironment: Gaming\n";
    yml += programs.empty() ? "External_Programs: {}\n" : "External_Programs:\n";
    for (std::size_t i = 0; i < programs.size(); ++i)
      yml += "  0c5a7f42-" + std::to_string(i) + ":\n    arguments: ''\n    executable: x.exe\n"
             "    name: Saga\n    path: " + programs[i] + "\n";
    make_dirs(bottle);
    write_file(bottle + "/bottle.yml", yml + "Name: Games\nRunner: soda-7.0-9\n");
  }
};

TEST_F(Bottles, TheBottleOfTheProgramHereIsThePrefix) {
  const std::string bottles = home() + "/.local/share/bottles/bottles",
                    flat = home() + "/.var/app/com.usebottles.bottles/data/bottles/bottles";
  const std::string games = home() + "/Games";
  // A bottle with two programs from outside it, one no longer there.
  bottle(bottles + "/Games", {"'" + games + "/Saga GOTY/Saga.exe'", games + "/Gone/x.exe"});
  make_prefix(bottles + "/Games", "bottle");
  // A program deeper in its directory than the working directory.
  bottle(bottles + "/Deep", {games + "/Deep/bin/x64/run.exe"});
  make_prefix(bottles + "/Deep", "deep");
  // A bottle kept elsewhere, which leaves a placeholder.
  make_dirs(bottles + "/Custom");
  write_file(bottles + "/Custom/placeholder.yml", "Path: " + at("mnt/bottles/Custom") + "\n");
  bottle(at("mnt/bottles/Custom"), {at("mnt/Custom Game/Game.exe")});
  make_prefix(at("mnt/bottles/Custom"), "custom");
  // The Flatpak's, and a bottle made but never started: no dosdevices.
  bottle(flat + "/Flat", {"~/Games/Flat/Flat.exe"});
  make_prefix(flat + "/Flat", "flatpak");
  bottle(bottles + "/New", {games + "/New/new.exe"});
  // Not YAML, naming Saga.
  make_dirs(bottles + "/Damaged");
  write_file(bottles + "/Damaged/bottle.yml", "External_Programs: {a: {path: " + games + "/Saga GOTY/Saga.exe\n");

  run_layouts(
      {
          {"a program added from outside", games + "/Saga GOTY", bottles + "/Games", "bottle"},
          {"deep inside its directory", games + "/Saga GOTY/Data/Override", bottles + "/Games",
           "bottle"},
          {"the program deeper than here", games + "/Deep", bottles + "/Deep", "deep"},
          {"a bottle kept elsewhere", at("mnt/Custom Game"), at("mnt/bottles/Custom"), "custom"},
          {"the Flatpak", games + "/Flat", flat + "/Flat", "flatpak"},
          {"no program here", games + "/Other", "", ""},
          {"a bottle never started", games + "/New", "", "",
           missing_prefix(bottles + "/New/bottle.yml", bottles + "/New")},
      },
      {bottles, flat, at("mnt/bottles")});
}

}  // namespace
}  // namespace modprep_test
