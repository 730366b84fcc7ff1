// The Wine prefix of a game that Lutris installed. Lutris keeps a file of
// settings for each game, games/*.yml, below $XDG_DATA_HOME/lutris
// (~/.local/share/lutris), $XDG_CONFIG_HOME/lutris (~/.config/lutris, where
// older versions kept them) and the same two of its Flatpak,
// ~/.var/app/net.lutris.Lutris/{data,config}/lutris. The game whose
// executable's directory, or whose working directory, is the working
// directory or holds it gives its prefix:
//
//   game:
//     exe: /home/ana/Games/saga/drive_c/Saga/Saga.exe
//     working_dir: /home/ana/Games/saga/drive_c/Saga
//     prefix: /home/ana/Games/saga
//
// The files are read, capped in size; one that is not YAML is passed over,
// and none is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wineconf/launchers/launcher_record.h"

namespace modprep {

/// What a game's file says, each scalar field as written.
struct LutrisGame {
  std::optional<std::string> exe, working_dir, prefix;
};

/// The "game" fields of a Lutris game file; none for text that is not YAML.
LutrisGame parse_lutris_game(std::string_view text);

/// The game files that name a directory of `chain` and a prefix, each with that prefix.
std::vector<PrefixRecord> lutris_records(const DirChain& chain, const char* home);

}  // namespace modprep
