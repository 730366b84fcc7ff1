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
#include "common/warning.h"
#include "common/in_scratch_dir_testing.h"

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

  // Undoes the walk from its journal; returns the entries renamed and what
  // was warned.
  std::pair<std::size_t, std::string> undo() {
    int fd = open(".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(write_all(fd, journal));
    std::string error;
    std::optional<JournalIndex> index = index_journal(fd, error);
    EXPECT_TRUE(index) << error;
    std::size_t renamed = 0;
    std::string warned = stderr_of([&] { renamed = index ? undo_moves(fd, *index).renamed : 0; });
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
            "modprep: ./GONE.DAT: not given back its name: ./gone.dat is gone: No such file or "
            "directory\n"
            "modprep: ./moved.dat: keeps its name: not the entry that the walk renamed from "
            "./MOVED.DAT (renamed or replaced since)\n"
            "modprep: ./taken.txt: keeps its name: ./TAKEN.TXT is taken\n"
            "modprep: ./dir: keeps its name: ./DIR is taken\n");
  EXPECT_EQ(renamed, 1u);
  EXPECT_EQ(tree(), (std::vector<std::string>{"BACK.TXT", "DIR/", "NEVER.TXT", "TAKEN.TXT", "dir/",
                                              "dir/IN.TXT", "elsewhere.dat", "lower.txt",
                                              "moved.dat", "taken.txt"}));
  EXPECT_EQ(content("TAKEN.TXT"), "new");
  EXPECT_EQ(content("taken.txt"), "TAKEN.TXT");
  EXPECT_EQ(content("moved.dat"), "new");
  EXPECT_EQ(content("elsewhere.dat"), "MOVED.DAT");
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
