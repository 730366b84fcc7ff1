#include "undo/undo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_fold.h"
#include "common/entry_id_testing.h"
#include "common/in_scratch_dir_testing.h"
#include "common/warning.h"

namespace modprep {
namespace {

void make(const std::string& path, const std::string& bytes) {
  if (path.back() == '/')
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
  else
    std::ofstream(path) << bytes;
}

std::string content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below the working directory, a directory's with a '/' after it.
std::vector<std::string> tree() {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator("."))
    paths.push_back(e.path().string().substr(2) + (e.is_directory() ? "/" : ""));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A walk of the working directory as modprep makes it, and its journal: a
// directory's moves recorded before they are made.
struct Walked {
  std::string journal =
      journal_header("/scratch",
                     {.dev = 1, .ino = 2, .kind = S_IFDIR, .born = {}, .modified = {}},
                     1766630000);

  // Records the entries `names` of the directory `dir` ("." or "./..."),
  // each with its identity as `alter` leaves it, and gives each its
  // lower-case name.
  void walk(const std::string& dir, const std::vector<std::string>& names,
            void (*alter)(EntryId&) = nullptr) {
    Status st;
    ASSERT_EQ(query_status(AT_FDCWD, dir.c_str(), 0, st), 0) << dir;
    append_dir_record(journal, entry_id(st), JournalWay::kFlag, dir);
    for (const std::string& name : names) {
      ASSERT_EQ(query_status(AT_FDCWD, (dir + "/" + name).c_str(), AT_SYMLINK_NOFOLLOW, st), 0)
          << name;
      EntryId id = entry_id(st);
      if (alter) alter(id);
      append_move_record(journal, id, name);
    }
    for (const std::string& name : names)
      ASSERT_EQ(rename((dir + "/" + name).c_str(), (dir + "/" + lower_case(name)).c_str()), 0);
  }

  // Ends the walk at `t`, or now.
  void end(std::optional<FileTime> t = std::nullopt) {
    struct timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    append_end_record(journal, t ? *t : file_time(now));
  }

  // The names the undo's question counted, before it gave them back.
  std::optional<std::size_t> counted;

  // Undoes the walk from its journal; returns the entries renamed and what
  // was warned.
  std::pair<std::size_t, std::string> undo() {
    int fd = open(".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, journal));
    std::string error;
    std::optional<JournalIndex> index = index_journal(fd, error);
    EXPECT_TRUE(index) << error;
    if (index) counted = names_to_give_back(fd, *index);
    std::size_t renamed = 0;
    std::string warned = stderr_of([&] { renamed = index ? undo_moves(fd, *index).renamed : 0; });
    // The question counts by the undo's own decisions: where no move is
    // refused (its old name taken), what it counted is what the undo gave
    // back.
    if (warned.find(" is taken") == std::string::npos) {
      EXPECT_EQ(counted, std::optional<std::size_t>(renamed));
    }
    close(fd);
    return {renamed, warned};
  }
};

// A directory's path holds the lower-case names above it until they get
// their old names back: the deepest are undone first, whatever the order
// in the journal.
TEST(UndoTest, GivesTheDeepestDirectoriesTheirNamesFirst) {
  InScratchDir scratch;
  for (const char* path : {"A/", "A/B/", "A/B/C.TXT", "D.TXT", "A/E.TXT"}) make(path, path);
  std::vector<std::string> before = tree();
  Walked w;
  w.walk(".", {"A", "D.TXT"});
  w.walk("./a", {"B", "E.TXT"});
  w.walk("./a/b", {"C.TXT"});
  EXPECT_EQ(tree(), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "a/e.txt", "d.txt"}));
  auto [renamed, warned] = w.undo();
  EXPECT_EQ(warned, "");
  EXPECT_EQ(renamed, 5u);
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(content("A/B/C.TXT"), "A/B/C.TXT");
}

// An entry gone, renamed or replaced since, or whose old name is taken
// keeps its name with a warning; nothing is replaced, and an entry the
// walk never reached, or whose name it did not change, is left alone.
TEST(UndoTest, AnEntryThatChangedSinceKeepsItsNameWithAWarning) {
  InScratchDir scratch;
  for (const char* path : {"GONE.DAT", "MOVED.DAT", "TAKEN.TXT", "DIR/", "DIR/IN.TXT", "BACK.TXT",
                           "NEVER.TXT", "lower.txt"})
    make(path, path);
  Walked w;
  w.walk(".", {"GONE.DAT", "MOVED.DAT", "TAKEN.TXT", "DIR", "BACK.TXT", "lower.txt"});
  // The walk stopped before NEVER.TXT was moved: its record is there.
  Status dir, st;
  ASSERT_EQ(query_status(AT_FDCWD, ".", 0, dir), 0);
  ASSERT_EQ(query_status(AT_FDCWD, "NEVER.TXT", AT_SYMLINK_NOFOLLOW, st), 0);
  append_dir_record(w.journal, entry_id(dir), JournalWay::kFlag, ".");
  append_move_record(w.journal, entry_id(st), "NEVER.TXT");
  ASSERT_EQ(unlink("gone.dat"), 0);
  ASSERT_EQ(rename("moved.dat", "elsewhere.dat"), 0);
  make("moved.dat", "new");
  make("TAKEN.TXT", "new");
  make("DIR/", "");
  auto [renamed, warned] = w.undo();
  EXPECT_EQ(warned,
            "modprep: GONE.DAT: not given back its name: gone.dat is gone: No such file or "
            "directory\n"
            "modprep: moved.dat: keeps its name: not the one modprep renamed from "
            "MOVED.DAT (renamed or replaced since)\n"
            "modprep: taken.txt: keeps its name: TAKEN.TXT is taken\n"
            "modprep: dir: keeps its name: DIR is taken\n");
  EXPECT_EQ(renamed, 1u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"BACK.TXT", "DIR/", "NEVER.TXT", "TAKEN.TXT", "dir/",
                                              "dir/IN.TXT", "elsewhere.dat", "lower.txt",
                                              "moved.dat", "taken.txt"}));
  EXPECT_EQ(content("TAKEN.TXT"), "new");
  EXPECT_EQ(content("taken.txt"), "TAKEN.TXT");
  EXPECT_EQ(content("moved.dat"), "new");
  EXPECT_EQ(content("elsewhere.dat"), "MOVED.DAT");
}

void unborn(EntryId& id) { id.born.reset(); }

// Only the entry the journal recorded gets its old name back, and only it
// is counted in the question: one of its number but another birth time or
// kind is another, and where no birth time is recorded, so is one modified
// since the walk.
TEST(UndoTest, GivesBackOnlyTheEntryItsJournalRecorded) {
  const std::string changed =
      "modprep: a.dat: keeps its name: it changed since the lowercasing, and its disk cannot "
      "tell whether it is still the same file or a new one\n";
  const std::string other =
      "modprep: a.dat: keeps its name: not the one modprep renamed from A.DAT "
      "(renamed or replaced since)\n";
  const struct Case {
    const char* label;
    void (*alter)(EntryId&);
    enum { kKilled, kEnded, kEndedLongAgo } end;
    std::size_t renamed;
    std::string warned;
  } cases[] = {
      {"its birth time, the walk killed", nullptr, Case::kKilled, 1, ""},
      {"its birth time, the walk ended", nullptr, Case::kEnded, 1, ""},
      {"another birth time", born_otherwise, Case::kKilled, 0, other},
      {"another kind", [](EntryId& id) { id.kind = S_IFLNK; }, Case::kKilled, 0, other},
      {"no birth time, its modification time, the walk killed", unborn, Case::kKilled, 1, ""},
      {"no birth time, another modification time, the walk killed",
       [](EntryId& id) {
         id.born.reset();
         id.modified->nsec = (id.modified->nsec + 1) % 1000000000;
       },
       Case::kKilled, 0, changed},
      {"no birth time, unchanged since the end", unborn, Case::kEnded, 1, ""},
      {"no birth time, renamed since the end", unborn, Case::kEndedLongAgo, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InScratchDir scratch;
    make("A.DAT", "A.DAT");
    Walked w;
    w.walk(".", {"A.DAT"}, c.alter);
    if (c.end == Case::kEnded) w.end();
    if (c.end == Case::kEndedLongAgo) w.end(FileTime{1766630000, 0});
    auto [renamed, warned] = w.undo();
    EXPECT_EQ(warned, c.warned);
    EXPECT_EQ(w.counted, c.renamed);
    EXPECT_EQ(renamed, c.renamed);
    EXPECT_EQ(tree(), std::vector<std::string>{c.renamed ? "A.DAT" : "a.dat"});
  }
}

// Where no birth time tells, a file's second name gets its name back too:
// giving back the first changes no modification time.
TEST(UndoTest, GivesBackEachNameOfAFileWhereNoBirthTimeTells) {
  InScratchDir scratch;
  make("A.DAT", "one file");
  ASSERT_EQ(link("A.DAT", "B.DAT"), 0);
  Walked w;
  w.walk(".", {"A.DAT", "B.DAT"}, [](EntryId& id) { id.born.reset(); });
  w.end();
  auto [renamed, warned] = w.undo();
  EXPECT_EQ(warned, "");
  EXPECT_EQ(renamed, 2u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"A.DAT", "B.DAT"}));
}

// Nothing of a directory made since on the number of one the walk renamed
// in is given back.
TEST(UndoTest, PassesOverADirectoryOfAnotherBirthTime) {
  InScratchDir scratch;
  for (const char* path : {"D/", "D/F.TXT"}) make(path, path);
  Walked w;
  w.walk(".", {"D"});
  Status st;
  ASSERT_EQ(query_status(AT_FDCWD, "d", 0, st), 0);
  EntryId dir = entry_id(st);
  born_otherwise(dir);
  append_dir_record(w.journal, dir, JournalWay::kFlag, "./d");
  append_move_record(w.journal, {.dev = dir.dev, .ino = 5, .kind = S_IFREG, .born = {},
                                 .modified = {}}, "F.TXT");
  ASSERT_EQ(rename("d/F.TXT", "d/f.txt"), 0);
  auto [renamed, warned] = w.undo();
  EXPECT_EQ(warned,
            "modprep: d: not the directory modprep renamed names in (replaced since); no name in "
            "it was given back\n");
  EXPECT_EQ(renamed, 1u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"D/", "D/f.txt"}));
}

// Of the journals of the working directory, the undo takes only one whose
// header has that directory's whole identity and that has a name to give
// back; one of a directory deleted since, on the same number, and one with
// nothing left to give back are none of its business, passed over without
// a word.
TEST(UndoTest, FindsOnlyAJournalOfThisDirectoryWithANameToGiveBack) {
  const std::string nothing =
      "modprep: nothing to undo: modprep changed no name in this directory that is not given back yet\n";
  const struct Case {
    const char* label;
    bool born_otherwise;  // the header's working directory has another birth time
    bool gone;            // the entry the walk renamed is gone since
    std::string warned;
  } cases[] = {
      {"this directory's, a name to give back", false, false, ""},
      {"no name to give back", false, true, nothing},
      {"of a directory born at another time", true, false, nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    InScratchDir scratch;
    ASSERT_EQ(mkdir("state", 0700), 0);
    ASSERT_EQ(mkdir("state/modprep", 0700), 0);
    setenv("XDG_STATE_HOME", (scratch.path() + "/state").c_str(), 1);
    make("A.DAT", "A.DAT");
    Status cwd;
    ASSERT_EQ(query_status(AT_FDCWD, ".", 0, cwd), 0);
    EntryId cwd_id = entry_id(cwd);
    if (c.born_otherwise) born_otherwise(cwd_id);
    Walked w;
    w.journal = journal_header(scratch.path(), cwd_id, 1766630000);
    w.walk(".", {"A.DAT"});
    w.end();
    if (c.gone) {
      ASSERT_EQ(unlink("a.dat"), 0);
    }
    std::string path = scratch.path() + "/state/modprep/" + std::to_string(cwd.st_dev) + "-" +
                       std::to_string(cwd.st_ino) + "-1766630000.000000000-999999.journal";
    make(path, w.journal);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::optional<UndoJournal> found;
    std::string warned = stderr_of([&] { found = find_undo_journal(); });
    EXPECT_EQ(warned, c.warned);
    EXPECT_EQ(static_cast<bool>(found), c.warned.empty());
    if (found) {
      EXPECT_EQ(found->names, 1u);
      EXPECT_EQ(found->path, path);
    }
    unsetenv("XDG_STATE_HOME");
  }
}

TEST(UndoTest, TheQuestionSaysHowManyNamesWhereAndWhen) {
  JournalIndex index;
  index.cwd = "/home/u/My\nGame";
  index.start = 0;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(undo_question(index, 1),
            "Do you want to undo the lowercasing of 1 name in /home/u/My\\nGame?\n"
            "(the walk of 1970-01-01 00:00:00, which was stopped)\n");
  index.ended = true;
  EXPECT_EQ(undo_question(index, 2),
            "Do you want to undo the lowercasing of 2 names in /home/u/My\\nGame?\n"
            "(the walk of 1970-01-01 00:00:00)\n");
}

}  // namespace
}  // namespace modprep
