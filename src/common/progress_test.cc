/*
 * Checks the text of the progress line and its grouped count by comparing returned strings with
 * tables of expected ones. The functions called here build their result from their arguments
 * alone, so no ProgressLine is needed, nothing is drawn and the cases may run in any order.
 */
#include "common/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace modprep {
namespace {

// At 38 columns 37 bytes may be used: the words before the path take 30 and "..." takes 3, which
// leaves the last 4 bytes of "data/sub", "/sub".
TEST(Progress, TextIsCutToTheWidthAndShowsNoControl) {
  const struct {
    const char* label;
    unsigned long renamed;
    // A std::string with its length given, since a plain C string would end at the NUL of one
    // case.
    std::string dir;
    std::size_t columns;
    std::string text;
  } cases[] = {
      {"fits", 42, "./data/sub", 80, "modprep: 42 names changed, in data/sub"},
      {"fits with the last column free", 42, "./data/sub", 39,
       "modprep: 42 names changed, in data/sub"},
      {"one column short: the path loses its start", 42, "./data/sub", 38,
       "modprep: 42 names changed, in .../sub"},
      {"only the cut mark fits", 7, "./data", 33, "modprep: 7 names changed, in ..."},
      {"not even the cut mark", 7, "./data", 32, "modprep: 7 names changed, in "},
      {"the count itself is cut", 123456, "./data", 12, "modprep: 12"},
      {"one column", 1, ".", 1, ""},
      {"no width", 1, ".", 0, ""},
      {"none yet, in the working directory", 0, ".", 80,
       "modprep: 0 names changed, in this directory"},
      {"one name", 1, "./a", 80, "modprep: 1 name changed, in a"},
      {"digits grouped by threes", 1234567, "./a", 80, "modprep: 1,234,567 names changed, in a"},
      {"a path that is not below the working directory stays", 2, "/abs/dir", 80,
       "modprep: 2 names changed, in /abs/dir"},
      {"control bytes", 3, std::string("./a\tb\nc\rd\x1b[2Je\x7f", 15), 80,
       "modprep: 3 names changed, in a?b?c?d?[2Je?"},
      {"NUL", 3, std::string("./a\0b", 5), 80, "modprep: 3 names changed, in a?b"},
      {"UTF-8 kept", 1, "./caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x8e\xb2", 80,
       "modprep: 1 name changed, in caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x8e\xb2"},
      // A lead byte raised by a byte-wise folding no longer starts a whole
      // character.
      {"broken UTF-8", 1, "./caf\xe3\xa9", 80, "modprep: 1 name changed, in caf??"},
      {"C1 controls, raw and encoded", 1, "./a\x9b" "1m\xc2\x9b" "2m\xc2\x85", 80,
       "modprep: 1 name changed, in a?1m??2m??"},
      {"overlong, surrogate, past U+10FFFF, cut short", 1,
       "./\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe6\x97", 80,
       "modprep: 1 name changed, in ??????????????"},
      {"cut after a character", 1, "./a/\xe6\x97\xa5\xe6\x97\xa5", 35,
       "modprep: 1 name changed, in ...\xe6\x97\xa5"},
      {"cut inside a character moves past it", 1, "./a/\xe6\x97\xa5\xe6\x97\xa5", 36,
       "modprep: 1 name changed, in ...\xe6\x97\xa5"},
  };
  for (const auto& c : cases) {
    std::string text = progress_text(c.renamed, "changed", c.dir, c.columns);
    EXPECT_EQ(text, c.text) << c.label;
    // An upper bound, not an equality: a cut moved past a split character leaves the line shorter.
    // Zero columns are handled apart because 0 - 1 would wrap to a huge unsigned bound.
    EXPECT_LE(text.size(), c.columns > 0 ? c.columns - 1 : 0) << c.label;
  }
}

// Every single byte: only printable ASCII passes as it is.
TEST(Progress, EveryByteAloneIsPrintableOrAQuestionMark) {
  // An int, as an unsigned char would wrap before reaching 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    std::string text = progress_text(0, "changed", "./" + std::string(1, static_cast<char>(b)), 80);
    // The path is this single byte and 80 columns leave it uncut, so it ends the text. From 0x80
    // up, a lone byte is no whole UTF-8 character.
    char shown = text.back();
    EXPECT_EQ(shown, b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?') << b;
  }
}

// Both sides of the first comma, 999 and 1,000, are covered, and 1 alone takes the singular.
TEST(Progress, NamesAreCountedInWordsWithTheirDigitsGrouped) {
  const struct {
    unsigned long n;
    const char* words;
  } cases[] = {
      {0, "0 names"},       {1, "1 name"},          {2, "2 names"},
      {999, "999 names"},   {1000, "1,000 names"},  {3110, "3,110 names"},
      {100000, "100,000 names"}, {1234567, "1,234,567 names"},
      {4294967295UL, "4,294,967,295 names"},
  };
  for (const auto& c : cases) EXPECT_EQ(names_count(c.n), c.words) << c.n;
}

}  // namespace
}  // namespace modprep
