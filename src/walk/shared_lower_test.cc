#include "walk/shared_lower.h"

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

TEST(SharedLowerNames, EveryNameWhoseLowerCaseFormAnotherHasInListingOrder) {
  const struct {
    std::vector<std::string> names;
    std::vector<std::size_t> shared;  // places, counted in names
  } cases[] = {
      {{}, {}},
      {{".", "..", "data", "sub"}, {}},
      {{"Data", "x", "data"}, {0, 2}},
      {{"a.TXT", "A.txt", "a.txt", "b"}, {0, 1, 2}},
      // one name a prefix of another's lower-case form: not the same
      {{"FOO", "foobar", "fo"}, {}},
      // ISO 8859-1 letters, in UTF-8 and as bytes of their own
      {{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC9t\xE9", "\xE9t\xE9"}, {0, 1, 2, 3}},
      // one spelling in UTF-8 and one in bytes: different names
      {{"\xC3\x89", "\xE9"}, {}},
  };
  SharedLowerNames finder;
  for (const auto& c : cases) EXPECT_EQ(finder.find(listing(c.names)), c.shared);
}

// Many names, as a large listing has: only the pair is found, wherever it is.
TEST(SharedLowerNames, APairAmongManyNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("File" + std::to_string(i) + ".ESP");
  names.push_back("file4321.esp");
  SharedLowerNames finder;
  EXPECT_EQ(finder.find(listing(names)), (std::vector<std::size_t>{4321, 5000}));
  EXPECT_TRUE(finder.find(listing({"a", "b"})).empty());
}

}  // namespace
}  // namespace modprep
