#include "common/case_fold.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace modprep {
namespace {

// A name in UTF-8 keeps every byte but those of A-Z and of the ISO 8859-1
// capitals; any other name is folded byte by byte over ISO 8859-1.
TEST(CaseFold, LowersNamesInUtf8ByCharacterAndOthersByByte) {
  const struct {
    std::string in, lower;
  } cases[] = {
      {"", ""},
      {"README.TXT", "readme.txt"},
      {"Data_01-Zz @~", "data_01-zz @~"},
      // ISO 8859-1 capitals in UTF-8: only the second byte changes.
      {"Fran\xC3\x87" "ais", "fran\xC3\xA7" "ais"},
      {"\xC3\x9C" "bersetzung.TRA", "\xC3\xBC" "bersetzung.tra"},
      {"\xC3\x80\xC3\x96\xC3\x98\xC3\x9E", "\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE"},
      // Already lower case, or no letter of ISO 8859-1: ×, ß, é, ÷, ÿ.
      {"\xC3\x97\xC3\x9F\xC3\xA9\xC3\xB7\xC3\xBF", "\xC3\x97\xC3\x9F\xC3\xA9\xC3\xB7\xC3\xBF"},
      // Other scripts keep their bytes: Ā, Greek Ω ω, Cyrillic Д, Hebrew א,
      // Arabic ب, €, 日, and a character beyond U+FFFF.
      {"\xC4\x80\xCE\xA9\xCF\x89\xD0\x94\xD7\x90\xD8\xA8",
       "\xC4\x80\xCE\xA9\xCF\x89\xD0\x94\xD7\x90\xD8\xA8"},
      {"X\xE2\x82\xAC\xE6\x97\xA5\xF0\x9F\x8E\xB2", "x\xE2\x82\xAC\xE6\x97\xA5\xF0\x9F\x8E\xB2"},
      // Mixed: letters of both kinds beside the others.
      {"\xC3\x87" "a \xC3\x89t\xC3\xA9 \xCE\xA9 \xC3\x97 Z",
       "\xC3\xA7" "a \xC3\xA9t\xC3\xA9 \xCE\xA9 \xC3\x97 z"},
      // ISO 8859-1 itself: 0xC0-0xDE rise but 0xD7; 0xDF and the rest stay.
      {"\xC9T\xC9.TXT", "\xE9t\xE9.txt"},
      {"\xC0\xD6\xD7\xD8\xDE\xDF\xE0\xF7\xFF", "\xE0\xF6\xD7\xF8\xFE\xDF\xE0\xF7\xFF"},
      // Not UTF-8 as a whole, so every byte is folded, those of a whole É too:
      // a stray byte, overlong forms, a surrogate, above U+10FFFF, cut short.
      {"\xC3\x89\xFF", "\xE3\x89\xFF"},
      {"\xC3\x89\x80", "\xE3\x89\x80"},
      {"\xC3\x89\xC1\x81", "\xE3\x89\xE1\x81"},
      {"\xC3\x89\xE0\x9F\xBF", "\xE3\x89\xE0\x9F\xBF"},
      {"\xC3\x89\xED\xA0\x80", "\xE3\x89\xED\xA0\x80"},
      {"\xC3\x89\xF4\x90\x80\x80", "\xE3\x89\xF4\x90\x80\x80"},
      {"A\xC3\x89\xC3", "a\xE3\x89\xE3"},
      {"A\xE2\x82", "a\xE2\x82"},
      {"Caf\xE3\xA9 \xFF", "caf\xE3\xA9 \xFF"},
      // NUL bytes are kept, and so is the length.
      {std::string("A\0\xC3\x89", 4), std::string("a\0\xC3\xA9", 4)},
  };
  for (const auto& c : cases) {
    std::string shown = testing::PrintToString(c.in);
    EXPECT_EQ(lower_case(c.in), c.lower) << shown;
    EXPECT_EQ(has_capital(c.in), c.lower != c.in) << shown;
    std::string in_place = c.in;
    lower_case_in_place(in_place);
    EXPECT_EQ(in_place, c.lower) << shown;
  }
}

TEST(CaseFold, RaisesNamesTheOtherWayRound) {
  const struct {
    std::string in, upper;
  } cases[] = {
      {"readme.txt", "README.TXT"},
      {"fran\xC3\xA7" "ais", "FRAN\xC3\x87" "AIS"},
      {"\xC3\xA0\xC3\xB6\xC3\xB8\xC3\xBE", "\xC3\x80\xC3\x96\xC3\x98\xC3\x9E"},
      // ÷, ß, ÿ and other scripts stay.
      {"\xC3\xB7\xC3\x9F\xC3\xBF\xCF\x89\xD0\xB4", "\xC3\xB7\xC3\x9F\xC3\xBF\xCF\x89\xD0\xB4"},
      {"\xE9t\xE9.txt", "\xC9T\xC9.TXT"},
      {"\xE0\xF6\xF7\xF8\xFE\xFF\xDF", "\xC0\xD6\xF7\xD8\xDE\xFF\xDF"},
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},  // not UTF-8: 0xC3 and 0xA9 are no small letters
      {"\xE3\xA9", "\xC3\xA9"},          // not UTF-8: 0xE3 is one
  };
  for (const auto& c : cases) EXPECT_EQ(upper_case(c.in), c.upper) << testing::PrintToString(c.in);
}

// The drive keys: every byte as ISO 8859-1, whether or not the name is UTF-8.
TEST(CaseFold, UpperCaseBytesFoldsEveryByte) {
  for (int b = 0; b < 256; ++b) {
    bool lower = (b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xF6) || (b >= 0xF8 && b <= 0xFE);
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(static_cast<unsigned char>(upper_case_bytes(s)[0]), lower ? b - 0x20 : b) << b;
  }
  EXPECT_EQ(upper_case_bytes("c:\xC3\xA7\xE9"), "C:\xC3\xA7\xC9");
}

// Over every name of one or two bytes: has_capital() agrees with
// lower_case(), which keeps the length, leaves UTF-8 valid, and changes
// nothing the second time.
TEST(CaseFold, EveryShortNameFoldsConsistently) {
  for (int n = 0; n < 256 + 256 * 256; ++n) {
    std::string s = n < 256 ? std::string(1, static_cast<char>(n))
                            : std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
    std::string lower = lower_case(s);
    ASSERT_EQ(lower.size(), s.size()) << n;
    ASSERT_EQ(has_capital(s), lower != s) << n;
    ASSERT_EQ(lower_case(lower), lower) << n;
    if (is_utf8(s)) {
      ASSERT_TRUE(is_utf8(lower)) << n;
    }
  }
}

}  // namespace
}  // namespace modprep
