// The dialogue's texts, byte for byte, for whole-program tests.
#pragma once

#include <string>

namespace modprep_test {

inline const std::string kQ1 =
    "Do you want to lowercase everything?\n"
    "(run if you extracted some mods since the last time you ran this utility)\n";
inline const std::string kQ2 =
    "Do you want to generate linux.ini from baldur.ini?\n(needed once per installation)\n";
inline const std::string kPrompt = "[Y]es or [N]o\n";

}  // namespace modprep_test
