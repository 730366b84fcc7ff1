#include "common/warning.h"

#include <gtest/gtest.h>

#include <string>

namespace modprep {
namespace {

// Control bytes become visible, so that a warning is one line; every other
// byte, the backslash and bytes above 0x7F among them, stays as it is.
TEST(EscapeControls, MakesEveryControlByteVisible) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ./data/Override", "plain ./data/Override"},
      {"X\nFatal error: exception End_of_file", "X\\nFatal error: exception End_of_file"},
      {std::string("a\0b", 3), "a\\000b"},
      {"\t\r\x1b[K\x7f", "\\011\\015\\033[K\\177"},
      {"back\\slash \xC3\xA9 \xFF", "back\\slash \xC3\xA9 \xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace modprep
