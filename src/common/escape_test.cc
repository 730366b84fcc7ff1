#include "common/escape.h"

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

// In the progress line's form a control takes one column, '?', and so does
// every byte above 0x7F that is not part of a printable UTF-8 character.
TEST(EscapeControls, QuestionMarkFormKeepsOnlyPrintableCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ./data/Override", "plain ./data/Override"},
      {std::string("a\0b\n\x1b[K\x7f", 8), "a?b??[K?"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8e\xb2", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x8e\xb2"},
      {"\xc2\x9b\xc2\xa0\xe3\xa9", "??\xc2\xa0??"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_controls(c.in, ControlForm::kQuestionMark), c.out) << c.out;
}

}  // namespace
}  // namespace modprep
