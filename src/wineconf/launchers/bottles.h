// The Wine prefix of a program that Bottles runs. Each bottle is a prefix,
// a directory of $XDG_DATA_HOME/bottles/bottles (~/.local/share/bottles/
// bottles) or of its Flatpak's ~/.var/app/com.usebottles.bottles/data/
// bottles/bottles, holding its settings, bottle.yml. A bottle kept
// elsewhere leaves only placeholder.yml there, whose Path names it. A
// program added to a bottle from outside it is listed in bottle.yml:
//
//   External_Programs:
//     0c5a7f42-...:
//       name: Saga
//       path: /home/ana/Games/Saga/Saga.exe
//
// The bottle of the program that lies in the working directory (or in a
// directory that holds it) is the prefix. The files are read, capped in
// size; one that is not YAML is passed over, and none is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wineconf/launchers/launcher_record.h"

namespace modprep {

/// The scalar paths of bottle.yml's External_Programs, as written; none for text not YAML.
std::vector<std::string> parse_bottle_programs(std::string_view text);

/// placeholder.yml's Path, as written; nothing when there is none or the text is not YAML.
std::optional<std::string> parse_bottle_placeholder(std::string_view text);

/// The bottles with a program in or below a directory of `chain`, each the prefix it gives.
std::vector<PrefixRecord> bottles_records(const DirChain& chain, const char* home);

}  // namespace modprep
