/*
 * Writes the pairs that read_key_values() hands over as one string, so that order, depth and kind
 * show in a single comparison. When the reading fails, pairs() drops what was already visited and
 * gives "bad" alone.
 */
#include "wineconf/launchers/key_values.h"

#include <gtest/gtest.h>

#include <vector>

namespace modprep {
namespace {

// The pairs of `text` as "depth key=value" or "depth key{", or "bad".
std::string pairs(std::string_view text, int max_depth = 8) {
  std::string out;
  bool ok = read_key_values(text, max_depth, [&](const KeyValue& kv) {
    out += std::to_string(kv.depth) + " " + kv.key + (kv.block ? "{" : "=" + kv.value) + ";";
    return true;
  });
  return ok ? out : "bad";
}

TEST(KeyValues, EveryPairInOrderWithItsDepth) {
  EXPECT_EQ(pairs("\"a\" { \"b\" \"1\" \"c\" { \"d\" \"2\" } \"e\" \"3\" } \"f\" \"4\""),
            "0 a{;1 b=1;1 c{;2 d=2;1 e=3;0 f=4;");
  EXPECT_EQ(pairs("// c\n\"k\"\t\"v \\\" \\\\ \\n\"\r\n"), "0 k=v \" \\ \\n;");
  EXPECT_EQ(pairs(""), "");
  // The block "b" would open at depth 1: a limit of 2 lets it through, while a limit of 1 equals
  // that depth and refuses it.
  EXPECT_EQ(pairs("\"a\" { \"b\" { } }", 2), "0 a{;1 b{;");
  EXPECT_EQ(pairs("\"a\" { \"b\" { } }", 1), "bad");
  for (const char* bad : {"\"a\"", "\"a\" {", "}", "\"a\" \"b", "a b", "/ \"a\" \"b\"", "{ }"})
    EXPECT_EQ(pairs(bad), "bad") << bad;
  EXPECT_EQ(pairs(std::string_view("\"a\" \"\0\"", 7)), "bad");
}

TEST(KeyValues, AVisitorThatRefusesStopsTheReading) {
  int seen = 0;
  EXPECT_FALSE(read_key_values("\"a\" \"1\" \"b\" \"2\" \"c\" \"3\"", 8, [&](const KeyValue& kv) {
    ++seen;
    return kv.key != "b";
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(same_key("LibraryFolders", "libraryfolders"));
  // These two bytes differ by 0x20, as an ASCII letter's two cases do, but only A to Z are folded.
  EXPECT_FALSE(same_key("\xC9", "\xE9"));
  EXPECT_FALSE(same_key("path", "paths"));
}

}  // namespace
}  // namespace modprep
