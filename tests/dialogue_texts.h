// The utility's questions, prompt and report line, as the user sees them.
#pragma once

#include <string>

namespace modprep_test {

inline const std::string kQ1 =
    "Do you want to lowercase everything?\n"
    "(run if you extracted some mods since the last time you ran this utility)\n";
inline const std::string kQ2 =
    "Do you want to generate linux.ini from baldur.ini?\n(needed once per installation)\n";
inline const std::string kPrompt = "[Y]es or [N]o\n";

/// The end of the undo's last warning, after its journal's path, when not
/// every name was given back.
inline const std::string kNotMarked =
    ": not marked as undone: not every name was given back; modprep --undo can be retried\n";

/// The failure report line for the report text `text`.
inline std::string report(const std::string& text) {
  return "Fatal error: exception " + text + "\n";
}

}  // namespace modprep_test
