/*
 * Checks the journal's text format in both directions. The append functions build records one line
 * at a time after the three lines of journal_header(), and parse_journal() turns such text back
 * into directories with their moves and merges, or refuses it with a message naming the line. The
 * order of records carries meaning: moves, merges and set-asides belong to the dir record before
 * them, and the records of an end, undo, retry, cut or settlement limit what may follow. Texts
 * written out by hand fix the exact bytes, so that a writer and a reader that are wrong in the
 * same way do not pass.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/case_fold.h"
#include "journal/journal_fields.h"
#include "journal/journal_model_testing.h"

namespace modprep {
namespace {

// Builds an identity from its fields. A time left as std::nullopt is written as "-" in a record,
// which differs from a time of zero.
EntryId id_of(std::uint64_t dev, std::uint64_t ino, std::uint32_t kind,
              std::optional<FileTime> born, std::optional<FileTime> modified = std::nullopt) {
  return {.dev = dev, .ino = ino, .kind = kind, .born = born, .modified = modified};
}

// The 5 is in nanoseconds and is written padded to nine digits: 1766620000.000000005.
const EntryId kCwd = id_of(2049, 77, S_IFDIR, FileTime{1766620000, 5});

// The path holds a space, so the tests that parse this header also depend on the escaping: the
// space is written as \x20, since a plain one separates fields.
std::string header() { return journal_header("/home/u/My Game", kCwd, 1766630000); }

// The identity of a move recorded with no birth or modification time.
EntryId plain(std::uint64_t ino) { return id_of(1, ino, S_IFREG, std::nullopt); }
// A dir record has no field for the kind, so the S_IFDIR set here does not show in its text.
EntryId dir_id(std::uint64_t ino) { return id_of(1, ino, S_IFDIR, std::nullopt); }

TEST(JournalTest, WritesEveryByteOfANameEscapedAndReadsItBack) {
  std::string all;
  // Collects the 254 bytes a Linux file name can hold, which leaves out NUL and the slash. Among
  // them are the line feed, the space and the backslash, which would break the format if written
  // as they are.
  for (int b = 1; b < 256; ++b)
    if (b != '/') all += static_cast<char>(b);
  std::string text = header();
  // The bytes C9 and E9 are not UTF-8 here. They must come through unchanged, so they are escaped
  // byte by byte, with lower-case hex digits.
  append_dir_record(text, id_of(2049, 90, S_IFDIR, std::nullopt), JournalWay::kFlag,
                    "./da ta/\xC9t\xE9");
  append_move_record(text, id_of(2049, 12, S_IFREG, FileTime{7, 0}, FileTime{8, 999999999}),
                     "Save.DAT");
  // The text of this record is not compared, only its round trip. Its name includes byte 10, so an
  // unescaped line feed would raise the count of lines below from six (three of the header, one
  // dir, two moves) to seven.
  append_move_record(text, plain(13), all);
  EXPECT_EQ(text.substr(0, text.find("move 1 13")),
            "modprep journal 3\n"
            "cwd 2049 77 1766620000.000000005 /home/u/My\\x20Game\n"
            "start 1766630000\n"
            "dir 2049 90 - f ./da\\x20ta/\\xc9t\\xe9\n"
            "move 2049 12 f 7.000000000 8.999999999 Save.DAT save.dat\n");
  // One record a line, whatever the names hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_EQ(journal->cwd, "/home/u/My Game");
  EXPECT_EQ(journal->start, 1766630000);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].path, "./da ta/\xC9t\xE9");
  ASSERT_EQ(journal->dirs[0].moves.size(), 2u);
  EXPECT_EQ(journal->dirs[0].moves[1].old_name, all);
  EXPECT_EQ(journal->dirs[0].moves[1].lower_name, lower_case(all));
  // A text without an end record is still a valid journal. It is what a walk that was killed
  // leaves behind, and its moves must stay readable.
  EXPECT_FALSE(journal->ended);
  EXPECT_FALSE(journal->undone);
  EXPECT_EQ(names_changed(*journal), 2u);
}

// Every field reads back as it was written: each kind, a time or none for
// the birth and the modification, the times' bounds, and the end's time.
TEST(JournalTest, ReadsBackEveryField) {
  // The largest signed 64-bit number of seconds with the largest nanosecond part, the upper bound
  // of a time that must survive the round trip.
  const FileTime kLast{9223372036854775807, 999999999};
  // Each `line` is both what append_move_record() must write for `id` and what must read back as
  // `id`. The first case tells a birth time of 0.000000000 from "-", no time at all. The device
  // 9999999999999999999 is beyond a signed 64-bit number but fits an unsigned one, so a signed
  // parse would lose it.
  const struct Case {
    std::string line;
    EntryId id;
  } moves[] = {
      {"move 3 10 f 0.000000000 - A a", id_of(3, 10, S_IFREG, FileTime{0, 0})},
      {"move 3 11 d - 1.000000001 B b", id_of(3, 11, S_IFDIR, std::nullopt, FileTime{1, 1})},
      {"move 3 12 l - - C c", id_of(3, 12, S_IFLNK, std::nullopt)},
      {"move 3 13 p 2.000000000 3.000000000 D d",
       id_of(3, 13, S_IFIFO, FileTime{2, 0}, FileTime{3, 0})},
      {"move 3 14 s - - E e", id_of(3, 14, S_IFSOCK, std::nullopt)},
      {"move 3 15 c - - F f", id_of(3, 15, S_IFCHR, std::nullopt)},
      {"move 3 16 b - - G g", id_of(3, 16, S_IFBLK, std::nullopt)},
      // An entry of no kind known, on a device of its own.
      {"move 9999999999999999999 0 ? - - H h", id_of(9999999999999999999u, 0, 0, std::nullopt)},
      {"move 3 17 f 9223372036854775807.999999999 9223372036854775807.999999999 I i",
       id_of(3, 17, S_IFREG, kLast, kLast)},
  };
  const EntryId dir = id_of(3, 4, S_IFDIR, FileTime{1766620000, 123456789});
  std::string text = header();
  append_dir_record(text, dir, JournalWay::kPlaceholders, "./d");
  std::string lines;
  for (const Case& c : moves) {
    // Takes the old name out of the expected line. Each line ends in two one-letter names, as in
    // "A a", so the third character from the end is the "A". A case with longer names would break
    // this.
    std::string name(1, c.line[c.line.size() - 3]);
    append_move_record(text, c.id, name);
    lines += c.line + "\n";
  }
  append_end_record(text, FileTime{1766630001, 40});
  std::string end = "end 1766630001.000000040\n";
  // The text is compared before it is parsed, so a failure here points at the writer and one
  // further down at the reader.
  EXPECT_EQ(text, header() + "dir 3 4 1766620000.123456789 p ./d\n" + lines + end);
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_EQ(journal->cwd_id, kCwd);
  EXPECT_EQ(journal->cwd, "/home/u/My Game");
  EXPECT_TRUE(journal->ended);
  EXPECT_EQ(journal->ended_at, (FileTime{1766630001, 40}));
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].id, dir);
  EXPECT_EQ(journal->dirs[0].way, JournalWay::kPlaceholders);
  ASSERT_EQ(journal->dirs[0].moves.size(), std::size(moves));
  for (std::size_t i = 0; i < std::size(moves); ++i)
    EXPECT_EQ(journal->dirs[0].moves[i].id, moves[i].id) << moves[i].line;
}

TEST(JournalTest, ALaterRecordOfAnEntryTakesThePlaceOfTheFirst) {
  std::string text = header();
  append_dir_record(text, dir_id(2), JournalWay::kUnknown, ".");
  append_move_record(text, plain(5), "A");
  append_move_record(text, plain(6), "b");
  // The same directory recorded again adds no second entry. Its way is replaced, from kUnknown to
  // kFlag, and the moves already read stay.
  append_dir_record(text, dir_id(2), JournalWay::kFlag, ".");
  // Matches the earlier record by its old name, although the inode differs. Inode 9 takes the
  // place of 5 at index 0, and "b" keeps index 1, so the list still has two moves.
  append_move_record(text, plain(9), "A");
  append_end_record(text, FileTime{1766630050, 0});
  text += "undone 1766630100\n";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  ASSERT_EQ(journal->dirs.size(), 1u);
  ASSERT_EQ(journal->dirs[0].moves.size(), 2u);
  EXPECT_EQ(journal->dirs[0].moves[0].id, plain(9));
  EXPECT_EQ(journal->dirs[0].way, JournalWay::kFlag);
  EXPECT_TRUE(journal->ended);
  EXPECT_TRUE(journal->undone);
  // Of the two moves only "A" counts. "b" is its own lower-case form, so its record changes no
  // name.
  EXPECT_EQ(names_changed(*journal), 1u);
}

TEST(JournalTest, ReadsWhatAWalkAndItsUndoWrite) {
  // A killed walk, undone; and a name like the temporary one but for case,
  // which the walk moves like any other.
  std::string text = header();
  append_dir_record(text, dir_id(2), JournalWay::kLinks, ".");
  // The parser refuses the temporary name in capitals, but this spelling has to pass. Both have
  // the same lower-case form, so a check on the lowered name, or one that ignores case, would
  // wrongly refuse this record.
  append_move_record(text, plain(5), "Tmp_This_Is_A_Very_Tmp_Name");
  text += "undone 1766630100\n";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  // `ended` and `undone` are independent: undoing a walk does not supply the end it never wrote,
  // and `ended_at` stays empty.
  EXPECT_FALSE(journal->ended);
  EXPECT_EQ(journal->ended_at, std::nullopt);
  EXPECT_TRUE(journal->undone);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves[0].lower_name, "tmp_this_is_a_very_tmp_name");
}

// The undos of a walk: one that left names for a retry, then one killed
// in a directory (its records end there).
TEST(JournalTest, ReadsTheUndosOfAWalkApartFromItsMoves) {
  // The second move line carries a modification time that the first lacks. It belongs to the undo
  // and must not replace the walk's own record of "A".
  std::string text = header() + "dir 1 2 - f .\nmove 1 5 f - - A a\nend 1.000000000\n" +
                     "undo 7\ndir 1 2 - f .\nmove 1 5 f - 1.000000000 A a\nretry 8\n" +
                     "undo 9\ndir 1 2 - f .\nmove 1 5 f - 1.000000000 A a\n";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_TRUE(journal->ended);
  EXPECT_FALSE(journal->undone);
  // The latest undo counts, so the start is 9 and not 7. The "retry 8" ended just the first undo,
  // which is why `undo_ended` is false again after "undo 9".
  EXPECT_EQ(journal->undo_start, 9);
  EXPECT_FALSE(journal->undo_ended);
  // The walk's one move, once.
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves.size(), 1u);
  // One more line ends the open undo and marks the walk as undone, so both flags turn true
  // together.
  auto done = parse_journal(text + "undone 10\n", error);
  ASSERT_TRUE(done) << error;
  EXPECT_TRUE(done->undone && done->undo_ended);
}

TEST(JournalTest, LeavesOutALastLineCutShort) {
  std::string text = header();
  append_dir_record(text, dir_id(2), JournalWay::kLinks, ".");
  append_move_record(text, plain(5), "A");
  // This line has neither its lower-case name nor a line feed. The missing line feed is what makes
  // it a cut line to be dropped; a complete line short of a field is an error that refuses the
  // whole journal.
  text += "move 1 6 f - - B";
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_TRUE(journal->cut_short);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves.size(), 1u);
}

// A line cut short that a later run gave its line feed, and a cut record:
// it is left out, whatever it reads as (here the start of a record of
// another directory), and the records after it are whole. A settled record
// ends what its walk or undo may explain; the next undo begins anew.
TEST(JournalTest, LeavesOutALineThatACutRecordFollows) {
  std::string text = header();
  append_dir_record(text, dir_id(2), JournalWay::kLinks, ".");
  append_move_record(text, plain(5), "A");
  // The dir line is well formed, but the cut record after it makes it void. If it were taken, the
  // journal would have a second directory "./da" and the size checked below would be 2. An undo
  // may still follow the cut.
  text += "dir 1 6 - l ./da\ncut\nundo 7\n";
  append_dir_record(text, dir_id(2), JournalWay::kLinks, ".");
  // Left without its line feed on purpose: each parse below adds one, then a cut record and an
  // ending of its own.
  text += "move 1 5 f - - A";
  std::string error;
  auto journal = parse_journal(text + "\ncut\nretry 8\n", error);
  ASSERT_TRUE(journal) << error;
  EXPECT_TRUE(journal->cut_short);
  EXPECT_TRUE(journal->undo_ended);
  ASSERT_EQ(journal->dirs.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves.size(), 1u);
  // The same cut undo, now closed by a settled record instead of a retry. Settling does not count
  // as the undo's end, so `undo_ended` stays false.
  auto settled = parse_journal(text + "\ncut\nsettled 8\n", error);
  ASSERT_TRUE(settled) << error;
  EXPECT_TRUE(settled->settled);
  EXPECT_FALSE(settled->undo_ended);
  // A second settled record right after the first is accepted. The new undo then clears `settled`
  // and sets the start to 10.
  auto again = parse_journal(text + "\ncut\nsettled 8\nsettled 9\nundo 10\n", error);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(again->settled);
  EXPECT_EQ(again->undo_start, 10);
}

TEST(JournalTest, AsideRecordsAreReadBackAsWritten) {
  std::string text = journal_header("/g", plain(2), 3);
  append_dir_record(text, plain(2), JournalWay::kFlag, ".");
  append_move_record(text, plain(5), "Over Ride");
  append_merge_record(text, plain(5), 0750, "./Over Ride", "./over ride");
  // A FIFO with no birth time but a modification time, so the line has to show the kind "p", then
  // "-" and 7.000000008 in that order.
  EntryId fifo = plain(6);
  fifo.kind = S_IFIFO;
  fifo.modified = FileTime{7, 8};
  append_aside_record(text, fifo, "./over ride/\xc9T\xc9",
                      "./.modprep-set-aside-20270103-101500/over ride/\xc9T\xc9");
  append_aside_record(text, plain(7), "./x", "./.modprep-set-aside-20270103-101500-2/x");
  EXPECT_EQ(text.substr(text.find("aside")),
            "aside 1 6 p - 7.000000008 ./over\\x20ride/\\xc9T\\xc9 "
            "./.modprep-set-aside-20270103-101500/over\\x20ride/\\xc9T\\xc9\n"
            "aside 1 7 f - - ./x ./.modprep-set-aside-20270103-101500-2/x\n");
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  // Merges and set-asides share one list in the order written, so index 0 is the merge and the two
  // set-asides follow it. The move before them is kept apart, in `moves`.
  const std::vector<JournalRecord>& steps = journal->dirs[0].merges;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].kind, JournalRecord::Kind::kAside);
  EXPECT_EQ(steps[1].id, fifo);
  EXPECT_EQ(steps[1].path, "./over ride/\xc9T\xc9");
  EXPECT_EQ(steps[1].into, "./.modprep-set-aside-20270103-101500/over ride/\xc9T\xc9");
  EXPECT_EQ(steps[2].path, "./x");
  // A set-aside names its file by `path` and `into`; the old name belongs to other kinds of record
  // and stays empty.
  EXPECT_EQ(steps[2].old_name, "");
}

TEST(JournalTest, MergeRecordsAreReadBackAsWritten) {
  std::string text = journal_header("/g", plain(2), 3);
  append_dir_record(text, plain(2), JournalWay::kFlag, ".");
  append_move_record(text, plain(5), "Over Ride");
  // The mode is octal and is written with its leading zero, as 0750. The parser wants that form
  // and refuses both 755 and 0855.
  append_merge_record(text, plain(5), 0750, "./Over Ride", "./over ride");
  append_into_record(text, plain(6), "\xc9T\xc9");
  // Takes no directory as an argument and writes the bare word, so its meaning rests on the merge
  // record before it. This is why the parser refuses an rmdir that follows no merge.
  append_rmdir_record(text);
  EXPECT_EQ(text.substr(text.find("merge")),
            "merge 1 5 - 0750 ./Over\\x20Ride ./over\\x20ride\n"
            "into 1 6 f - - \\xc9T\\xc9\n"
            "rmdir\n");
  std::string error;
  auto journal = parse_journal(text, error);
  ASSERT_TRUE(journal) << error;
  ASSERT_EQ(journal->dirs.size(), 1u);
  const std::vector<JournalRecord>& steps = journal->dirs[0].merges;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].kind, JournalRecord::Kind::kMerge);
  EXPECT_EQ(steps[0].mode, 0750u);
  EXPECT_EQ(steps[0].path, "./Over Ride");
  EXPECT_EQ(steps[0].into, "./over ride");
  EXPECT_EQ(steps[0].id.ino, 5u);
  EXPECT_EQ(steps[1].kind, JournalRecord::Kind::kInto);
  EXPECT_EQ(steps[1].old_name, "\xc9T\xc9");
  EXPECT_EQ(steps[1].id.ino, 6u);
  EXPECT_EQ(steps[2].kind, JournalRecord::Kind::kRmdir);
  // Each holds only what its own line tells.
  EXPECT_EQ(steps[0].old_name, "");
  EXPECT_EQ(steps[1].path, "");
  EXPECT_EQ(steps[1].into, "");
  EXPECT_EQ(steps[2].path, "");
  EXPECT_EQ(steps[2].old_name, "");
  // The rmdir line has no fields, so its identity must equal a default one. Anything carried over
  // from the into record before it, such as inode 6, would show here.
  EXPECT_EQ(steps[2].id, EntryId{});
}

TEST(JournalTest, ReadsANameInUtf8LoweredByCharacter) {
  std::string error;
  // The capital C with cedilla is C3 87 in UTF-8 and its small form is C3 A7. Lowering ASCII
  // letters alone would leave 87 as it is, and lowering the bytes as Latin-1 would turn C3 into
  // E3. Either way the two names of the record would not agree.
  auto journal = parse_journal(
      header() + "dir 1 2 - f .\nmove 1 5 f - - FRAN\\xc3\\x87AIS fran\\xc3\\xa7ais\n", error);
  ASSERT_TRUE(journal) << error;
  ASSERT_EQ(journal->dirs.size(), 1u);
  ASSERT_EQ(journal->dirs[0].moves.size(), 1u);
  // The literal is split because a hex escape in C++ takes every hex digit that follows: "\x87A"
  // would be read as the one number 87A. The "a" after A7 below needs the same split.
  EXPECT_EQ(journal->dirs[0].moves[0].old_name, "FRAN\xC3\x87" "AIS");
  EXPECT_EQ(journal->dirs[0].moves[0].lower_name, "fran\xC3\xA7" "ais");
}

TEST(JournalTest, RefusesWhatCouldLeadOutOfTheTreeOrIsDamaged) {
  const std::string dir = "dir 1 2 - f .\n";
  // Paths must be "." or begin with "./", with no empty, "." or ".." part after that, so a journal
  // cannot name a place outside the working directory. An escaped slash, \x2f, is refused as well,
  // since it would bring in a separator after the path was split.
  const struct Case {
    // A move's second name must be the lower-case form of the first. "A b" and "A A" both fail, so
    // an edited journal cannot send a file to an unrelated name. "\x41 \x61" fails although it
    // stands for "A a": a name has one accepted spelling, the one the writer gives it.
    std::string body;
    // Lines are counted over the whole text, header included. For an end, an undo, a dir, a cut
    // and another dir, the bodies' lines run from 4 to 8, and the last one is the one refused.
    const char* error;
  } cases[] = {
      {"dir 1 2 - f /etc\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ./a/../..\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ./a//b\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ./\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ..\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ./a\\x2fb\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ./a/.\n", "line 4: a bad dir record"},
      {"dir 1 2 - x .\n", "line 4: a bad dir record"},
      {"dir 1 2 - f . extra\n", "line 4: a bad dir record"},
      {"move 1 5 f - - A a\n", "line 4: a bad move record"},
      {dir + "move 1 5 f - - A\\x2fB a\\x2fb\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - .. ..\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - A b\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - A A\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - A\\x00 a\\x00\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - \\x41 \\x61\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - A\\x4 a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - A\\ a\\\n", "line 5: a bad move record"},
      {dir + "move 1 -5 f - - A a\n", "line 5: a bad move record"},
      {dir + "move 1 05 f - - A a\n", "line 5: a bad move record"},
      {dir + "move 99999999999999999999 5 f - - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - -  A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - A a\r\n", "line 5: a bad move record"},
      // A name in UTF-8 is lowered by character, never byte by byte.
      {dir + "move 1 5 f - - Caf\\xc3\\xa9 caf\\xe3\\xa9\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - - \\xc3\\x89 \\xe3\\x89\n", "line 5: a bad move record"},
      {"cwd 1 2 - /x\n", "line 4: a bad cwd record"},
      {"rm -rf /\n", "line 4: an unknown record"},
      {"\n", "line 4: an unknown record"},
      {"undone\n", "line 4: a bad undone record"},
      // A time has nine digits of nanoseconds, its seconds a plain decimal number.
      {"dir 1 2 1.12345678 f .\n", "line 4: a bad dir record"},
      {"dir 1 2 1.1234567890 f .\n", "line 4: a bad dir record"},
      {dir + "move 1 5 f 1.12345678 - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f - 1.1234567890 A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f 01.000000000 - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f +1.000000000 - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f .000000000 - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f 1.00000000x - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 f 1 - A a\n", "line 5: a bad move record"},
      {"end 1766630000.12345678\n", "line 4: a bad end record"},
      {"end 1766630000.1234567890\n", "line 4: a bad end record"},
      {"end 1766630000\n", "line 4: a bad end record"},
      // A kind is one letter of those written.
      {dir + "move 1 5 x - - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 F - - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 ff - - A a\n", "line 5: a bad move record"},
      {dir + "move 1 5 - - - A a\n", "line 5: a bad move record"},
      // A record short of a field.
      {"dir 1 f .\n", "line 4: a bad dir record"},
      {dir + "move 5 A a\n", "line 5: a bad move record"},
      {"end\n", "line 4: a bad end record"},
      {"end -\n", "line 4: a bad end record"},
      // No walk moves or enters what lies under the temporary name.
      {dir + "move 1 5 f - - TMP_THIS_IS_A_VERY_TMP_NAME tmp_this_is_a_very_tmp_name\n",
       "line 5: a bad move record"},
      {"dir 1 2 - f ./TMP_THIS_IS_A_VERY_TMP_NAME\n", "line 4: a bad dir record"},
      {"dir 1 2 - f ./a/TMP_THIS_IS_A_VERY_TMP_NAME/b\n", "line 4: a bad dir record"},
      // After its end a walk writes nothing, and an undo marks it once.
      {"end 1.000000000\n" + dir, "line 5: a record after the end"},
      {dir + "end 1.000000000\nmove 1 5 f - - A a\n", "line 6: a record after the end"},
      {"end 1.000000000\nend 1.000000000\n", "line 5: a record after the end"},
      {"undone 7\nundone 8\n", "line 5: a record after the undo"},
      {"end 1.000000000\nundone 7\n" + dir, "line 6: a record after the undo"},
      // An undo's records: its start, its directories' moves, then a retry
      // or its mark; after a retry only another undo.
      {"end 1.000000000\nundo 7\nmove 1 5 f - - A a\n", "line 6: a bad move record"},
      {"end 1.000000000\nundo 7\nretry 8\n" + dir, "line 7: a record after the end"},
      {"end 1.000000000\nundo 7\nretry 8\nundone 9\n", "line 7: a bad undone record"},
      {"end 1.000000000\nretry 8\n", "line 5: a bad retry record"},
      {"end 1.000000000\nundo 7\nend 8.000000000\n", "line 6: a record after the end"},
      {"end 1.000000000\nundo -7\n", "line 5: a bad undo record"},
      // A cut or settled record ends its walk's or undo's records; only
      // what did not end is settled.
      {dir + "move 1 5 f - - A\ncut\nmove 1 6 f - - B b\n",
       "line 7: a record after a cut or settled one"},
      {dir + "cut\n" + dir, "line 6: a record after a cut or settled one"},
      {dir + "settled 7\nend 1.000000000\n", "line 6: a record after a cut or settled one"},
      {dir + "settled 7\nmerge 1 6 - 0755 ./A ./a\n",
       "line 6: a record after a cut or settled one"},
      {"end 1.000000000\nundo 7\n" + dir + "cut\n" + dir,
       "line 8: a record after a cut or settled one"},
      {"end 1.000000000\nsettled 7\n", "line 5: a bad settled record"},
      {"end 1.000000000\nundo 7\nretry 8\nsettled 9\n", "line 7: a bad settled record"},
      {"settled\n", "line 4: a bad settled record"},
      {"cut 1\n", "line 4: a bad cut record"},
      {"undone 7\nsettled 8\n", "line 5: a record after the undo"},
      // A merge follows a dir record, its into and rmdir records follow
      // it, and only a walk merges.
      {"merge 1 6 - 0755 ./A ./a\n", "line 4: a bad merge record"},
      {dir + "into 1 7 f - - X\n", "line 5: a bad into record"},
      {dir + "rmdir\n", "line 5: a bad rmdir record"},
      {dir + "merge 1 6 - 0755 ./A ./a\nmove 1 5 f - - A a\n", "line 6: a bad move record"},
      {dir + "merge 1 6 - 0855 ./A ./a\n", "line 5: a bad merge record"},
      {dir + "merge 1 6 - 755 ./A ./a\n", "line 5: a bad merge record"},
      {dir + "merge 1 6 - 0755 . ./a\n", "line 5: a bad merge record"},
      {dir + "merge 1 6 - 0755 ./a ./a\n", "line 5: a bad merge record"},
      {dir + "merge 1 6 - 0755 ./A ./../a\n", "line 5: a bad merge record"},
      {dir + "merge 1 6 - 0755 ./A ./a\ninto 1 7 f - - a\\x2fb\n", "line 6: a bad into record"},
      {dir + "merge 1 6 - 0755 ./A ./a\nrmdir 1\n", "line 6: a bad rmdir record"},
      {dir + "end 1.000000000\nmerge 1 6 - 0755 ./A ./a\n", "line 6: a record after the end"},
      {"end 1.000000000\nundo 7\n" + dir + "merge 1 6 - 0755 ./A ./a\n",
       "line 7: a bad merge record"},
      // A set-aside follows a dir record, goes below the set-aside
      // directory, and is never of a directory or a link.
      {"aside 1 6 f - - ./a ./.modprep-set-aside-1/a\n", "line 4: a bad aside record"},
      {dir + "aside 1 6 f - - ./a ./elsewhere/a\n", "line 5: a bad aside record"},
      {dir + "aside 1 6 f - - ./a ./.modprep-set-aside-1\n", "line 5: a bad aside record"},
      {dir + "aside 1 6 f - - . ./.modprep-set-aside-1/a\n", "line 5: a bad aside record"},
      {dir + "aside 1 6 d - - ./a ./.modprep-set-aside-1/a\n", "line 5: a bad aside record"},
      {dir + "aside 1 6 l - - ./a ./.modprep-set-aside-1/a\n", "line 5: a bad aside record"},
      {dir + "aside 1 6 f - - ./a ./.modprep-set-aside-1/../a\n", "line 5: a bad aside record"},
      {"end 1.000000000\nundo 7\n" + dir + "aside 1 6 f - - ./a ./.modprep-set-aside-1/a\n",
       "line 7: a bad aside record"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The body is printed with a failure, as the loop would otherwise not tell which of the many
    // cases broke.
    EXPECT_FALSE(parse_journal(header() + c.body, error)) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
  // Two good header lines to build on, so that a case can damage one line and leave the others
  // valid. Without header() in front, the line numbers here begin at 1.
  const std::string first = "modprep journal 3\n", cwd = "cwd 1 2 - /\n";
  // These cases replace the whole text, to reach the checks of the header itself. A first line
  // with another number gives kJournalOfAnotherVersion, whatever follows it, while "3x", no
  // number, or a 3 without its line feed counts as no journal at all. The header's order is fixed
  // too: first the version, then the working directory, then the start.
  const struct Whole {
    std::string text;
    std::string_view error;
  } wholes[] = {
      {"", "line 1: not a record of this version of modprep"},
      {"modprep journal\n" + cwd + "start 3\n", "line 1: not a record of this version of modprep"},
      {"modprep journal 3x\n" + cwd + "start 3\n",
       "line 1: not a record of this version of modprep"},
      {"modprep journal 3", "line 1: not a record of this version of modprep"},
      // Another version's records are not read at all.
      {"modprep journal 1\ncwd 1 2 /\nstart 3\n", kJournalOfAnotherVersion},
      {"modprep journal 2\n" + cwd + "start 3\n", kJournalOfAnotherVersion},
      {"modprep journal 4\n" + cwd + "start 3\n", kJournalOfAnotherVersion},
      {first + "start 3\n", "line 2: the working directory should come first"},
      {first + "cwd 1 2 - relative\nstart 3\n", "line 2: a bad cwd record"},
      {first + cwd, "line 3: the header is cut short"},
      {first + cwd + "sta", "line 4: the header is cut short"},
      {first + cwd + "start 3\nstart 3\n", "line 4: a bad start record"},
      {first + cwd + "start -3\n", "line 3: a bad start record"},
      {first + "cwd +1 2 - /\nstart 3\n", "line 2: a bad cwd record"},
      {first + cwd + "dir 1 2 - f .\nstart 3\n",
       "line 3: the start should follow the working directory"},
      {first + "cwd 1 2 1.12345678 /\nstart 3\n", "line 2: a bad cwd record"},
      {first + "cwd 1 2 /\nstart 3\n", "line 2: a bad cwd record"},
  };
  for (const Whole& w : wholes) {
    std::string error;
    EXPECT_FALSE(parse_journal(w.text, error)) << w.text;
    EXPECT_EQ(error, w.error) << w.text;
  }
}

TEST(JournalTest, UnescapesOnlyWhatAppendEscapedWrites) {
  // Accepting just what the writer produces keeps the text of a name unique, so two different
  // spellings in a journal are two different names.
  EXPECT_EQ(read_escaped("a\\x20b\\x5c"), std::string("a b\\"));
  // A plain space separates fields, so inside a name it can only be a mistake.
  EXPECT_FALSE(read_escaped("a b"));
  // Fails for its capital digit, as the writer uses lower-case hex, and for its value too: a slash
  // is written as it is in a path and cannot be in a name.
  EXPECT_FALSE(read_escaped("\\x2F"));
  // This and the next end in the middle of an escape. The reader has to see that the digits are
  // missing before it looks at them, or it would read past the end of the text.
  EXPECT_FALSE(read_escaped("\\x"));
  EXPECT_FALSE(read_escaped("\\"));
  // Only "x" may follow the backslash; 41 would be a valid pair of digits, so it is the letter
  // that is refused.
  EXPECT_FALSE(read_escaped("\\y41"));
}

}  // namespace
}  // namespace modprep
