#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace modprep {
namespace {

// Each form's bounds: the least and the most it may code, and what lies just
// beyond (an overlong form, a surrogate, a code point above U+10FFFF), cut short.
TEST(Utf8, ReadsWholeCharactersInTheirShortestFormOnly) {
  const struct {
    std::string in;
    char32_t code;
    std::size_t size;
  } cases[] = {
      {"A", 0x41, 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\x89T", 0xC9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},                  // a continuation byte alone
      {"\xC0\x80", 0, 0},              // overlong
      {"\xC1\xBF", 0, 0},              // overlong
      {"\xE0\x9F\xBF", 0, 0},          // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},          // a surrogate
      {"\xED\xBF\xBF", 0, 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},      // no lead byte
      {"\xFF", 0, 0},                  // no lead byte
      {"\xC3", 0, 0},                  // cut short
      {"\xE2\x82", 0, 0},              // cut short
      {"\xF0\x9F\x8E", 0, 0},          // cut short
      {"\xC3\x41", 0, 0},              // no continuation
      {"\xE2\x82\xC3\xA9", 0, 0},      // no continuation
  };
  for (const auto& c : cases) {
    Utf8Char got = utf8_char(c.in);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(got.code, c.code) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, NameIsUtf8WhenEveryCharacterIsWhole) {
  const struct {
    std::string in;
    bool utf8;
  } cases[] = {
      {"", true},
      {"plain.txt", true},
      {"Fran\xC3\xA7" "ais \xE2\x82\xAC \xF0\x9F\x8E\xB2", true},
      {std::string("a\0b", 3), true},
      {"\xC9T\xC9", false},
      {"caf\xC3\xA9\xFF", false},
      {"caf\xC3", false},
      {"\xC3\xA9\xED\xA0\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.in), c.utf8) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace modprep
