/*
 * Checks YamlDoc on short texts held in the test: lookups by key, the pairs of a mapping, and the
 * input that parse() refuses. Nodes are plain numbers, so a lookup's result goes straight into the
 * next, and 0 stands for a missing node throughout.
 */
#include "wineconf/launchers/yaml_doc.h"

#include <gtest/gtest.h>

namespace modprep {
namespace {

TEST(YamlDoc, MappingsAndScalars) {
  std::optional<YamlDoc> doc = YamlDoc::parse(
      "game:\n  exe: \"/a b/Saga.exe\"\n  prefix: &p /pfx\n  args: [1, 2]\n"
      "again: *p\nkey: 1\nkey: 2\n? [x]\n: y\n");
  ASSERT_TRUE(doc);
  YamlDoc::Node game = doc->at(doc->root(), "game");
  EXPECT_EQ(doc->scalar(doc->at(game, "exe")), "/a b/Saga.exe");
  EXPECT_EQ(doc->scalar(doc->at(game, "prefix")), "/pfx");
  EXPECT_EQ(doc->scalar(doc->at(game, "args")), std::nullopt);
  EXPECT_EQ(doc->scalar(doc->at(doc->root(), "again")), "/pfx");
  EXPECT_EQ(doc->scalar(doc->at(doc->root(), "key")), "2");
  EXPECT_EQ(doc->at(doc->root(), "none"), 0);
  // A failed lookup can be chained: at() on node 0 gives 0 again.
  EXPECT_EQ(doc->at(doc->at(doc->root(), "none"), "exe"), 0);
  EXPECT_EQ(doc->scalar(0), std::nullopt);
  std::vector<std::pair<std::string, YamlDoc::Node>> entries = doc->entries(doc->root());
  // Both pairs named "key" are kept here, whereas at() gives the last one's value.
  ASSERT_EQ(entries.size(), 4u);  // the sequence key is left out
  EXPECT_EQ(entries[0].first, "game");
  EXPECT_EQ(entries[3].first, "key");
}

TEST(YamlDoc, WhatIsNotOneDocumentIsRefused) {
  // The undefined alias passes the depth check, which sees only events, and fails on loading.
  for (const std::string& text :
       {std::string(""), std::string("# only a comment\n"), std::string("a: [1, 2\n"),
        std::string("a: *nothing\n"), std::string("\t- tab\n:"), std::string("a: \"\xff\"\n")})
    EXPECT_FALSE(YamlDoc::parse(text)) << text;
  // Only the first of several documents is read.
  std::optional<YamlDoc> doc = YamlDoc::parse("a: 1\n---\na: 2\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->scalar(doc->at(doc->root(), "a")), "1");
  // Nested as deep as may be, and one level deeper.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 64 opening brackets reach the limit exactly; the 65th is refused.
  EXPECT_TRUE(YamlDoc::parse(nested(kYamlMaxDepth)));
  EXPECT_FALSE(YamlDoc::parse(nested(kYamlMaxDepth + 1)));
  EXPECT_FALSE(YamlDoc::parse("a:\n" + nested(100000)));
}

}  // namespace
}  // namespace modprep
