#include "walk/names_to_lower.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/in_scratch_dir_testing.h"

namespace modprep {
namespace {

void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Counted: a name with a capital that the walk would move, in a directory
// it would enter, whatever the case of that directory's own name. Not
// counted: names in lower case, hidden entries and what is below them,
// links and what they lead to, the temporary name and what is below it.
TEST(NamesToLower, CountsWhatTheWalkWouldRename) {
  InScratchDir scratch;
  for (const char* dir : {"Data", "Data/Maps", "data2", "data2/Inner", ".Hidden", ".Hidden/SUB",
                          "data2/TMP_THIS_IS_A_VERY_TMP_NAME", "already"})
    make_dir(dir);
  for (const char* file :
       {"README.TXT", "Data/AREA.DAT", "Data/Maps/WORLD.MAP", "data2/x.txt", "data2/Inner/Y.TXT",
        ".Hidden/SUB/Z.TXT", ".HIDDEN.TXT", "data2/TMP_THIS_IS_A_VERY_TMP_NAME/INSIDE", "already/plain"})
    make_file(file);
  ASSERT_EQ(symlink("Data", "LinkDir"), 0);
  ASSERT_EQ(symlink("/", "Root"), 0);
  ASSERT_EQ(mkfifo("PIPE", 0644), 0);
  // README.TXT, Data, Data/AREA.DAT, Data/Maps, Data/Maps/WORLD.MAP,
  // data2/Inner, data2/Inner/Y.TXT, PIPE.
  NamesToLower found = count_names_to_lower(".", 1000);
  EXPECT_EQ(found.count, 8u);
  EXPECT_FALSE(found.more);
  EXPECT_TRUE(found.read);
  // From the given path, as the walk goes.
  EXPECT_EQ(count_names_to_lower("./Data", 1000).count, 3u);
  // A name that another entry holds would not change.
  make_file("readme.txt");
  EXPECT_EQ(count_names_to_lower(".", 1000).count, 7u);
}

TEST(NamesToLower, StopsPastItsBound) {
  InScratchDir scratch;
  for (const char* file : {"A", "B", "C", "d"}) make_file(file);
  const struct {
    std::size_t bound;
    std::size_t count;
    bool more;
  } cases[] = {{4, 3, false}, {3, 3, false}, {2, 2, true}, {0, 0, true}};
  for (const auto& c : cases) {
    NamesToLower found = count_names_to_lower(".", c.bound);
    EXPECT_EQ(found.count, c.count) << c.bound;
    EXPECT_EQ(found.more, c.more) << c.bound;
    EXPECT_TRUE(found.read) << c.bound;
  }
}

// A directory that cannot be opened counts for nothing: the walk meets it.
TEST(NamesToLower, AStartThatCannotBeOpenedIsNotRead) {
  InScratchDir scratch;
  make_file("FILE");
  NamesToLower found = count_names_to_lower("./Gone", 10);
  EXPECT_FALSE(found.read);
  EXPECT_EQ(found.count, 0u);
  ASSERT_EQ(symlink(".", "Link"), 0);
  EXPECT_FALSE(count_names_to_lower("./Link", 10).read) << "a link is not followed";
}

}  // namespace
}  // namespace modprep
