#include "common/case_fold.h"

#include <gtest/gtest.h>

namespace modprep {
namespace {

TEST(CaseFold, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    bool upper = (b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE);
    bool lower = (b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xF6) || (b >= 0xF8 && b <= 0xFE);
    std::string s(1, static_cast<char>(b));
    EXPECT_EQ(static_cast<unsigned char>(lower_case(s)[0]), upper ? b + 0x20 : b) << b;
    EXPECT_EQ(static_cast<unsigned char>(upper_case(s)[0]), lower ? b - 0x20 : b) << b;
    EXPECT_EQ(has_capital("x" + s + "y"), upper) << b;
  }
}

TEST(CaseFold, KeepsLengthAndNulBytes) {
  std::string s("A\0\xD7\xDF\xF7\xFF" "b", 7);
  EXPECT_EQ(lower_case(s), std::string("a\0\xD7\xDF\xF7\xFF" "b", 7));
  EXPECT_EQ(upper_case(s), std::string("A\0\xD7\xDF\xF7\xFF" "B", 7));
}

}  // namespace
}  // namespace modprep
