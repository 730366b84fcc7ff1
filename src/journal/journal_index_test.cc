/*
 * Checks that a journal read through index_journal(), read_dir_moves() and read_dir_merges()
 * agrees with parse_journal() on the whole text. Each case writes its text to a file and indexes
 * that, then compares the walk's fields, directories, moves and merge steps, or the error when the
 * journal is refused. The last test changes the file after it was indexed and wants the read-back
 * to fail with EBADMSG.
 */
#include "journal/journal_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/case_fold.h"
#include "common/warning.h"
#include "common/in_scratch_dir_testing.h"
#include "journal/journal_model_testing.h"

namespace modprep {
namespace {

const EntryId kCwd{.dev = 2049, .ino = 77, .kind = S_IFDIR, .born = FileTime{1766620000, 0},
                   .modified = std::nullopt};

std::string header() { return journal_header("/home/u/Game", kCwd, 1766630000); }

// The identity of an entry on device 1 with no times.
EntryId id_of(std::uint64_t ino, std::uint32_t kind = S_IFREG) {
  return {.dev = 1, .ino = ino, .kind = kind, .born = std::nullopt, .modified = std::nullopt};
}

// A journal file in a scratch directory, open for reading.
class JournalFile {
 public:
  explicit JournalFile(const std::string& bytes) {
    // Opened for writing too, as the last test changes the file through fd(). O_TRUNC lets each
    // case of a loop start from an empty file under the same name.
    fd_ = open("journal", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    // The write moves the descriptor's position, but LineReader uses pread() with offsets of its
    // own, so no seek back is needed.
    EXPECT_TRUE(write_all(fd_, bytes));
  }
  ~JournalFile() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The directories of `index` read back, as parse_journal() gives them.
std::vector<JournalDir> read_back(int fd, const JournalIndex& index) {
  std::vector<JournalDir> dirs;
  DirMoves moves;
  for (const IndexedDir& dir : index.dirs) {
    // EXPECT, not ASSERT: a fatal assertion returns with no value, which this function cannot do.
    EXPECT_TRUE(read_dir_moves(fd, dir, moves)) << dir.path;
    JournalDir& out = dirs.emplace_back(JournalDir{dir.id, dir.way, dir.path, {}, {}});
    // The runs of merge records are joined in the order written, so a directory recorded twice
    // still gives one list.
    EXPECT_TRUE(read_dir_merges(fd, dir, out.merges)) << dir.path;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      std::string name(moves.old_name(i));
      out.moves.push_back({moves.id(i), name, lower_case(name)});
    }
  }
  return dirs;
}

// Whether the merge, into or rmdir records `a` and `b` read alike, field
// by field, those that their kind does not have included.
void expect_same_steps(const std::vector<JournalRecord>& a, const std::vector<JournalRecord>& b) {
  // Guards b[i] below. A failure leaves this function only, and the caller goes on to the next
  // directory.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].id, b[i].id);
    EXPECT_EQ(a[i].mode, b[i].mode);
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(a[i].into, b[i].into);
    EXPECT_EQ(a[i].old_name, b[i].old_name);
  }
}

// Every journal reads the same through the index as whole.
TEST(JournalIndexTest, ReadsBackWhatParseJournalReads) {
  std::string big = header();
  append_dir_record(big, id_of(2, S_IFDIR), JournalWay::kFlag, ".");
  // Lines across the reader's parts of 64 KiB, and a name past a part's end.
  for (int i = 0; i < 3000; ++i)
    append_move_record(big, id_of(100 + i), "ENTRY_" + std::to_string(i));
  // This dir record ends the run of moves, so ./entry_7 gets a block of its own, which starts
  // beyond the reader's first 64 KiB.
  append_dir_record(big, id_of(3, S_IFDIR), JournalWay::kFlag, "./entry_7");
  append_move_record(big, id_of(9), std::string(250, 'N'));
  // Some cases put this after another dir record for ".": add_dir() finds the directory by its
  // path, keeps its first place and takes the identity and way given here.
  const std::string dir = "dir 1 2 1766620000.000000001 f .\n";
  std::string cut_at_part_end = header() + dir;
  // Short moves fill the part until no more than 40 bytes of it are left for the line built next.
  while (cut_at_part_end.size() < (64 << 10) - 40)
    append_move_record(cut_at_part_end, id_of(8), "E");
  cut_at_part_end += "move 1 9 f - - ";
  // Pads the text to 65534 bytes, so that the line feed is at offset 65534 and the c of "cut" at
  // 65535, the last byte of the first part. The rest of the cut record lies in the next part, and
  // look_past() must read on while it keeps the line.
  cut_at_part_end += std::string((64 << 10) - 2 - cut_at_part_end.size(), 'F');
  cut_at_part_end += "\ncut\nundo 7\n";
  // In the second case "." has the moves A (inode 5) and B (6), then in a later block A again (9).
  // keep_each_name_once() makes that A with 9, then B with 6.
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"one directory",
       header() + dir + "move 1 5 f 7.000000000 8.000000009 A a\nmove 1 6 d - - b b\n" +
           "end 1766630009.000000001\n"},
      {"a later record of an entry holds, at its first place",
       header() + "dir 1 2 - ? .\nmove 1 5 f - - A a\nmove 1 6 f - - B b\n" +
           "dir 3 4 - l ./b\nmove 3 8 l - - C c\n" + dir +
           "move 1 9 p - 1.000000000 A a\nend 1766630009.000000001\nundone 1766630100\n"},
      {"a name given twice in one block", header() + dir + "move 1 5 f - - A a\nmove 1 6 f - - A a\n"},
      {"a walk killed, then undone", header() + dir + "move 1 5 f - - A a\nundone 1766630100\n"},
      {"a last line cut short", header() + dir + "move 1 5 f - - A a\nmove 1 6 f - - B"},
      {"a line cut short, then an undo",
       header() + dir + "move 1 5 f - - A a\nmove 1 6 f - - B\ncut\nundo 7\n" + dir +
           "move 1 5 f - - A a\ncut\nsettled 8\n"},
      // The cut record at the end of the reader's first part of 64 KiB.
      {"a cut record across parts", cut_at_part_end},
      {"escaped names", header() + "dir 1 2 - f ./da\\x20ta\nmove 1 5 ? - - \\xc9t\\xe9 \\xe9t\\xe9\n"},
      {"no directory", header()},
      // The first merge of a directory after an into record of another's.
      {"merges in two directories",
       header() + "dir 1 2 - f .\nmerge 1 5 - 0755 ./A ./ode\ninto 1 7 f - 2.000000000 N\n" +
           "dir 1 6 - f ./u\nmerge 1 8 - 0700 ./O ./o\n"},
      {"merges after moves, in a directory recorded twice",
       header() + dir + "move 1 5 d - - Over over\nmerge 1 5 - 0755 ./Over ./over\n" +
           "into 1 7 f - - N\nrmdir\ndir 1 6 - f ./over\n" + dir +
           "merge 1 8 - 0700 ./S ./s\ninto 1 9 l - - L\nrmdir\n"},
      {"set aside in a directory's loop and in a merge",
       header() + dir + "move 1 5 f - - A a\naside 1 6 f - - ./a ./.modprep-set-aside-1/a\n" +
           "merge 1 7 - 0755 ./D ./d\ninto 1 8 f - - x\naside 1 9 p - - ./d/x " +
           "./.modprep-set-aside-1/d/x\nmerge 1 7 - 0755 ./D ./d\ninto 1 8 f - - x\nrmdir\n"},
      {"moves after a set-aside, then another",
       header() + dir + "aside 1 6 f - - ./a ./.modprep-set-aside-1/a\nmove 1 5 f - - A a\n" +
           "aside 1 7 f - - ./b ./.modprep-set-aside-1/b\n"},
      {"large", big},
  };
  // Must come before the first JournalFile, which opens a name relative to the current directory.
  InScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string error;
    std::optional<Journal> whole = parse_journal(c.text, error);
    ASSERT_TRUE(whole) << error;
    JournalFile file(c.text);
    std::optional<JournalIndex> index = index_journal(file.fd(), error);
    ASSERT_TRUE(index) << error;
    EXPECT_EQ(index->cwd, whole->cwd);
    EXPECT_EQ(index->cwd_id, whole->cwd_id);
    EXPECT_EQ(index->start, whole->start);
    EXPECT_EQ(index->ended, whole->ended);
    EXPECT_EQ(index->ended_at, whole->ended_at);
    EXPECT_EQ(index->undone, whole->undone);
    EXPECT_EQ(index->cut_short, whole->cut_short);
    EXPECT_EQ(index->settled, whole->settled);
    EXPECT_EQ(index->undo_start, whole->undo_start);
    std::vector<JournalDir> dirs = read_back(file.fd(), *index);
    // A dir record after an undo record goes to undo_dir, not to dirs, so it does not count here.
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(dirs.size(), whole->dirs.size());
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_EQ(dirs[i].path, whole->dirs[i].path);
      EXPECT_EQ(dirs[i].id, whole->dirs[i].id);
      EXPECT_EQ(dirs[i].way, whole->dirs[i].way);
      ASSERT_EQ(dirs[i].moves.size(), whole->dirs[i].moves.size()) << dirs[i].path;
      for (std::size_t j = 0; j < dirs[i].moves.size(); ++j) {
        EXPECT_EQ(dirs[i].moves[j].id, whole->dirs[i].moves[j].id);
        EXPECT_EQ(dirs[i].moves[j].old_name, whole->dirs[i].moves[j].old_name);
      }
      expect_same_steps(dirs[i].merges, whole->dirs[i].merges);
    }
  }
}

TEST(JournalIndexTest, RefusesWhatParseJournalRefuses) {
  const std::string dir = "dir 1 2 - f .\n";
  // The last line is 15 bytes longer than kJournalLineMax and has no line feed, so LineReader
  // gives kTooLong rather than kCut.
  std::string too_long = header() + dir + "move 1 5 f - - " + std::string(kJournalLineMax, 'A');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "damaged, line 1: not a record of this version of modprep"},
      {"modprep journal 3", "damaged, line 1: not a record of this version of modprep"},
      {"modprep journal 3\ncwd 1 2 - /\n", "damaged, line 3: the header is cut short"},
      {"modprep journal 1\ncwd 1 2 /\nstart 3\ndir 1 f .\nmove 5 A a\nend\n",
       std::string(kJournalOfAnotherVersion)},
      {header() + "dir 1 2 - f ./a/../..\n", "damaged, line 4: a bad dir record"},
      {header() + dir + "move 1 5 f - - A\\x2fB a\\x2fb\n", "damaged, line 5: a bad move record"},
      {header() + "rm -rf /\n", "damaged, line 4: an unknown record"},
      {header() + dir + "move 1 5 f 1.12345678 - A a\n", "damaged, line 5: a bad move record"},
      {header() + dir + "move 1 5 q - - A a\n", "damaged, line 5: a bad move record"},
      {header() + dir + "move 5 A a\n", "damaged, line 5: a bad move record"},
      {header() + "end\n", "damaged, line 4: a bad end record"},
      {"modprep journal 3\ncut\n", "damaged, line 1: not a journal of this version"},
      {header() + dir + "move 1 5 f - - A\ncut\nmove 1 5 f - - A a\n",
       "damaged, line 7: a record after a cut or settled one"},
      {too_long, "damaged, line 5: a line too long for a record of modprep's"},
  };
  InScratchDir scratch;
  for (const Case& c : cases) {
    std::string whole_error, error;
    // The limit on a line is LineReader's, so the over-long text is tried on index_journal()
    // alone.
    if (c.text.size() < kJournalLineMax) {
      EXPECT_FALSE(parse_journal(c.text, whole_error));
      // parse_journal() gives the bare reason, while index_journal() puts "damaged, " before it
      // except for a journal of another version. Adding it here lets one expected text serve both.
      EXPECT_EQ(whole_error == kJournalOfAnotherVersion ? whole_error : "damaged, " + whole_error,
                c.error);
    }
    JournalFile file(c.text);
    EXPECT_FALSE(index_journal(file.fd(), error));
    EXPECT_EQ(error, c.error);
  }
}

// A journal changed between the index and the read-back is not acted on.
TEST(JournalIndexTest, AJournalChangedSinceItWasIndexedIsNotReadBack) {
  InScratchDir scratch;
  std::string text = header() + "dir 1 2 - f .\nmove 1 5 f - - A a\nmove 1 6 f - - B b\n";
  JournalFile file(text);
  std::string error;
  std::optional<JournalIndex> index = index_journal(file.fd(), error);
  ASSERT_TRUE(index) << error;
  ASSERT_EQ(index->dirs.size(), 1u);
  DirMoves moves;
  std::string changed = text;
  // Three bytes for three, so the block's offset and length still hold and the second move alone
  // is now bad: a name may not hold a slash.
  changed.replace(changed.find("B b"), 3, "/ /");
  ASSERT_EQ(pwrite(file.fd(), changed.data(), changed.size(), 0),
            static_cast<ssize_t>(changed.size()));
  // Cleared so that an EBADMSG left from before cannot pass for this call's.
  errno = 0;
  EXPECT_FALSE(read_dir_moves(file.fd(), index->dirs[0], moves));
  EXPECT_EQ(errno, EBADMSG);
  // Cut short since.
  ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(text.size() - 3)), 0);
  errno = 0;
  // The second move has lost its last three bytes, its line feed among them. The first still
  // reads, then pread() meets the end of the file before the end of the block, which gives kCut
  // and so EBADMSG.
  EXPECT_FALSE(read_dir_moves(file.fd(), index->dirs[0], moves));
  EXPECT_EQ(errno, EBADMSG);
}

}  // namespace
}  // namespace modprep
