#include "walk/repeated_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modprep {
namespace {

// `names` joined, each followed by a NUL, as the walk holds a listing.
std::string listing(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s.append(n).push_back('\0');
  return s;
}

TEST(RepeatedNames, EveryTimeARepeatedNameIsGivenInListingOrder) {
  const struct {
    std::vector<std::string> names;
    std::vector<std::size_t> repeated;  // offsets
  } cases[] = {
      {{}, {}},
      {{".", "..", "data", "Data", "DATA"}, {}},
      // .\0 ..\0 data\0 sub\0 data\0: data at 5 and 14
      {{".", "..", "data", "sub", "data"}, {5, 14}},
      // a\0 a\0 a\0 b\0 b\0
      {{"a", "a", "a", "b", "b"}, {0, 2, 4, 6, 8}},
      // one name a prefix of another: not the same name
      {{"foo", "foobar", "fo", "foo\xE9"}, {}},
      {{"x", "y", "x"}, {0, 4}},
  };
  RepeatedNames finder;
  for (const auto& c : cases) {
    std::string names = listing(c.names);
    EXPECT_EQ(finder.find(names), c.repeated) << names;
  }
}

// Past the first table's size, and again after a larger listing: the table
// left by one listing never counts for the next.
TEST(RepeatedNames, LargeListingsAndTheTableKeptBetweenThem) {
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("FILE" + std::to_string(i) + ".DAT");
  RepeatedNames finder;
  EXPECT_TRUE(finder.find(listing(many)).empty());
  many.push_back("FILE4321.DAT");
  std::string names = listing(many);
  std::size_t first = names.find(std::string("FILE4321.DAT") + '\0');
  EXPECT_EQ(finder.find(names), (std::vector<std::size_t>{first, names.size() - 13}));
  EXPECT_TRUE(finder.find(listing({"FILE4321.DAT", "x"})).empty());
}

}  // namespace
}  // namespace modprep
