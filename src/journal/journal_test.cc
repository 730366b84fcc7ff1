#include "journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/case_fold.h"
#include "journal/journal_model_testing.h"

namespace modprep {
namespace {

std::string header() { return journal_header("/home/u/My Game", 2049, 77, 1766630000); }

TEST(JournalTest, WritesEveryByteOfANameEscapedAndReadsItBack) {
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != '/') all += static_cast<char>(b);
  std::string text = header();
  append_dir_record(text, 2049, JournalWay::kFlag, "./da ta/\xC9t\xE9");
  append_move_record(text, 12, "Save.DAT");
  append_move_record(text, 13, all);
  EXPECT_EQ(text.substr(0, text.find("move 13")),
            "modprep journal 1\n"
            "cwd 2049 77 /home/u/My\\x20Game\n"
            "start 1766630000\n"
            "dir 2049 f ./da\\x20ta/\\xc9t\\xe9\n"
            "move 12 Save.DAT save.dat\n");
  // One record a line, whatever the names hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_EQ(journal->cwd, "/home/u/My Game");
  EXPECT_EQ(journal->cwd_dev, 2049u);
  EXPECT_EQ(journal->cwd_ino, 77u);
  EXPECT_EQ(journal->start, 1766630000);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].path, "./da ta/\xC9t\xE9");
  EXPECT_EQ(journal->dirs[0].way, JournalWay::kFlag);
  ASSERT_EQ(journal->dirs[0].moves.size(), 2u);
  EXPECT_EQ(journal->dirs[0].moves[1].old_name, all);
  EXPECT_EQ(journal->dirs[0].moves[1].lower_name, lower_case(all));
  EXPECT_EQ(journal->dirs[0].moves[1].ino, 13u);
  EXPECT_FALSE(journal->ended);
  EXPECT_FALSE(journal->undone);
  EXPECT_EQ(names_changed(*journal), 2u);
}

TEST(JournalTest, ALaterRecordOfAnEntryTakesThePlaceOfTheFirst) {
  std::string text = header();
  append_dir_record(text, 1, JournalWay::kUnknown, ".");
  append_move_record(text, 5, "A");
  append_move_record(text, 6, "b");
  append_dir_record(text, 1, JournalWay::kFlag, ".");
  append_move_record(text, 9, "A");
  text += "end\nundone 1766630100\n";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  ASSERT_EQ(journal->dirs.size(), 1u);
  ASSERT_EQ(journal->dirs[0].moves.size(), 2u);
  EXPECT_EQ(journal->dirs[0].moves[0].ino, 9u);
  EXPECT_EQ(journal->dirs[0].way, JournalWay::kFlag);
  EXPECT_TRUE(journal->ended);
  EXPECT_TRUE(journal->undone);
  EXPECT_EQ(names_changed(*journal), 1u);
}

TEST(JournalTest, ReadsWhatAWalkAndItsUndoWrite) {
  // A killed walk, undone; and a name like the temporary one but for case,
  // which the walk moves like any other.
  std::string text = header();
  append_dir_record(text, 1, JournalWay::kLinks, ".");
  append_move_record(text, 5, "Tmp_This_Is_A_Very_Tmp_Name");
  text += "undone 1766630100\n";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_FALSE(journal->ended);
  EXPECT_TRUE(journal->undone);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves[0].lower_name, "tmp_this_is_a_very_tmp_name");
}

TEST(JournalTest, LeavesOutALastLineCutShort) {
  std::string text = header();
  append_dir_record(text, 1, JournalWay::kLinks, ".");
  append_move_record(text, 5, "A");
  text += "move 6 B";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_TRUE(journal->cut_short);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves.size(), 1u);
}

TEST(JournalTest, RefusesWhatCouldLeadOutOfTheTreeOrIsDamaged) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"dir 1 f /etc\n", "line 4: a bad dir record"},
      {"dir 1 f ./a/../..\n", "line 4: a bad dir record"},
      {"dir 1 f ./a//b\n", "line 4: a bad dir record"},
      {"dir 1 f ./\n", "line 4: a bad dir record"},
      {"dir 1 f ..\n", "line 4: a bad dir record"},
      {"dir 1 f ./a\\x2fb\n", "line 4: a bad dir record"},
      {"dir 1 f ./a/.\n", "line 4: a bad dir record"},
      {"dir 1 x .\n", "line 4: a bad dir record"},
      {"dir 1 f . extra\n", "line 4: a bad dir record"},
      {"move 5 A a\n", "line 4: a bad move record"},
      {"dir 1 f .\nmove 5 A\\x2fB a\\x2fb\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 .. ..\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 A b\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 A A\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 A\\x00 a\\x00\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 \\x41 \\x61\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 A\\x4 a\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 A\\ a\\\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove -5 A a\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 05 A a\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 99999999999999999999 A a\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5  A a\n", "line 5: a bad move record"},
      {"dir 1 f .\nmove 5 A a\r\n", "line 5: a bad move record"},
      {"cwd 1 2 /x\n", "line 4: a bad cwd record"},
      {"rm -rf /\n", "line 4: an unknown record"},
      {"\n", "line 4: an unknown record"},
      {"undone\n", "line 4: a bad undone record"},
      // No walk moves or enters what lies under the temporary name.
      {"dir 1 f .\nmove 5 TMP_THIS_IS_A_VERY_TMP_NAME tmp_this_is_a_very_tmp_name\n",
       "line 5: a bad move record"},
      {"dir 1 f ./TMP_THIS_IS_A_VERY_TMP_NAME\n", "line 4: a bad dir record"},
      {"dir 1 f ./a/TMP_THIS_IS_A_VERY_TMP_NAME/b\n", "line 4: a bad dir record"},
      // After its end a walk writes nothing, and an undo marks it once.
      {"end\ndir 1 f .\n", "line 5: a record after the end"},
      {"dir 1 f .\nend\nmove 5 A a\n", "line 6: a record after the end"},
      {"end\nend\n", "line 5: a record after the end"},
      {"undone 7\nundone 8\n", "line 5: a record after the undo"},
      {"end\nundone 7\ndir 1 f .\n", "line 6: a record after the undo"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_journal(header() + c.body, error)) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
  struct Whole {
    std::string text;
    const char* error;
  } wholes[] = {
      {"", "line 1: not a journal of this version"},
      {"modprep journal 2\ncwd 1 2 /\nstart 3\n", "line 1: not a journal of this version"},
      {"modprep journal 1\nstart 3\n", "line 2: the working directory should come first"},
      {"modprep journal 1\ncwd 1 2 relative\nstart 3\n", "line 2: a bad cwd record"},
      {"modprep journal 1\ncwd 1 2 /\n", "line 3: the header is cut short"},
      {"modprep journal 1\ncwd 1 2 /\nsta", "line 4: the header is cut short"},
      {"modprep journal 1\ncwd 1 2 /\nstart 3\nstart 3\n", "line 4: a bad start record"},
      {"modprep journal 1\ncwd 1 2 /\nstart -3\n", "line 3: a bad start record"},
      {"modprep journal 1\ncwd +1 2 /\nstart 3\n", "line 2: a bad cwd record"},
      {"modprep journal 1\ncwd 1 2 /\ndir 1 f .\nstart 3\n",
       "line 3: the start should follow the working directory"},
  };
  for (const Whole& w : wholes) {
    std::string error;
    EXPECT_FALSE(parse_journal(w.text, error)) << w.text;
    EXPECT_EQ(error, w.error) << w.text;
  }
}

TEST(JournalTest, UnescapesOnlyWhatAppendFieldWrites) {
  EXPECT_EQ(unescape_field("a\\x20b\\x5c"), std::string("a b\\"));
  EXPECT_FALSE(unescape_field("a b"));
  EXPECT_FALSE(unescape_field("\\x2F"));
  EXPECT_FALSE(unescape_field("\\x"));
  EXPECT_FALSE(unescape_field("\\"));
  EXPECT_FALSE(unescape_field("\\y41"));
}

}  // namespace
}  // namespace modprep
