#include "leftover/leftover_lookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/entry_id_testing.h"
#include "common/in_scratch_dir_testing.h"
#include "journal/journal.h"
#include "journal/journal_store.h"
#include "move/move.h"

namespace modprep {
namespace {

// The status of `path` as the walk queries it, with its birth time.
Status status(const std::string& path) {
  Status st;
  EXPECT_EQ(query_status(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, st), 0) << path;
  return st;
}


FileTime now() {
  struct timespec ts;
  EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
  return file_time(ts);
}

// Makes `path` an empty file of mode 0600, as a move's placeholder is.
void make_placeholder(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// The moves that a walk of the working directory recorded in `dir`, in the
// way `way`.
struct Recorded {
  std::string dir;
  std::vector<std::pair<std::string, std::string>> names;  // old name, entry whose identity it has
  JournalWay way = JournalWay::kPlaceholders;
};

// A journal of a walk of the working directory that recorded `records`,
// written to a file of its own and indexed as the lookup reads it.
struct JournalFile {
  UniqueFd fd;
  JournalIndex index;
};

// A walk that ended did so at `end`, or once everything here was made;
// each entry is recorded with its identity as `alter` leaves it.
JournalFile journal_of(const std::vector<Recorded>& records, bool ended, std::int64_t start,
                       void (*alter)(EntryId&) = nullptr,
                       std::optional<FileTime> end = std::nullopt) {
  std::string text = journal_header("/scratch", entry_id(status(".")), start);
  for (const Recorded& r : records) {
    append_dir_record(text, entry_id(status(r.dir)), r.way, r.dir);
    for (const auto& [old_name, entry] : r.names) {
      EntryId id = entry_id(status(entry));
      if (alter) alter(id);
      append_move_record(text, id, old_name);
    }
  }
  if (ended) append_end_record(text, end ? *end : now());
  JournalFile file{UniqueFd(memfd_create("journal", MFD_CLOEXEC)), {}};
  EXPECT_EQ(write(file.fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::string error;
  std::optional<JournalIndex> index = index_journal(file.fd.get(), error);
  EXPECT_TRUE(index) << error;
  if (index) file.index = std::move(*index);
  return file;
}

const std::string kTmp = kTmpName;

// What `left` tells, in short: its kind and the names it gives.
std::string told(const Leftover& left) {
  switch (left.kind) {
    case LeftoverKind::kUnknown:
      return "unknown";
    case LeftoverKind::kMoved:
      return "moved " + left.dir + "/" + left.old_name +
             (left.placeholder.empty() ? "" : ", placeholder " + left.placeholder);
    case LeftoverKind::kSecondName:
      return "second name of " + left.other;
    case LeftoverKind::kPlaceholder:
      return "placeholder";
  }
  return "";
}

// What a journal tells of the entry under the temporary name, for each way a
// stopped walk can leave it. Files hold their names; placeholders are empty
// files of mode 0600; links are {new name, existing name}; each record is a
// directory and {old name, the entry whose identity the journal gives it}.
TEST(LeftoverLookupTest, TellsWhatAJournalKnowsOfTheEntryUnderTheTemporaryName) {
  using Names = std::vector<std::string>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct Case {
    Names files, placeholders;
    Pairs links;
    std::vector<Recorded> records;
    bool ended;
    std::string told;
  } cases[] = {
      {{kTmp}, {}, {}, {{".", {{"Save.DAT", kTmp}}}}, false, "moved ./Save.DAT"},
      {{kTmp}, {}, {}, {{"./data", {{"Save.DAT", kTmp}}}}, false, "moved ./data/Save.DAT"},
      {{kTmp},
       {"save.dat"},
       {},
       {{".", {{"Save.DAT", kTmp}}}},
       false,
       "moved ./Save.DAT, placeholder save.dat"},
      // Moved back after its lower-case name was refused.
      {{kTmp, "save.dat"},
       {"Save.DAT"},
       {},
       {{".", {{"Save.DAT", kTmp}}}},
       false,
       "moved ./Save.DAT, placeholder Save.DAT"},
      {{"Save.DAT"},
       {},
       {{kTmp, "Save.DAT"}},
       {{".", {{"Save.DAT", "Save.DAT"}}}},
       false,
       "second name of ./Save.DAT"},
      {{"save.dat"},
       {},
       {{kTmp, "save.dat"}},
       {{".", {{"Save.DAT", "save.dat"}}}},
       true,
       "second name of ./save.dat"},
      // Two names of one file: B.DAT was lowered before A.DAT was moved, so
      // the temporary name is A.DAT's only name; until A.DAT's first name
      // goes, it is a second name.
      {{"b.dat"},
       {},
       {{kTmp, "b.dat"}},
       {{".", {{"A.DAT", "b.dat"}, {"B.DAT", "b.dat"}}}},
       false,
       "moved ./A.DAT"},
      {{"A.DAT"},
       {},
       {{"B.DAT", "A.DAT"}, {kTmp, "A.DAT"}},
       {{".", {{"A.DAT", "A.DAT"}, {"B.DAT", "A.DAT"}}}},
       false,
       "second name of ./B.DAT"},
      {{}, {kTmp}, {}, {{".", {}}}, false, "placeholder"},
      {{}, {kTmp}, {}, {{".", {}}}, true, "unknown"},
      {{kTmp, "Other"}, {}, {}, {{".", {{"Other", "Other"}}}}, false, "unknown"},
      // Only a walk that did not end, and only where it stopped, leaves an
      // entry between its two renames.
      {{kTmp}, {}, {}, {{".", {{"Save.DAT", kTmp}}}}, true, "unknown"},
      {{kTmp}, {}, {}, {{".", {{"Save.DAT", kTmp}}}, {"./data", {}}}, false, "unknown"},
      {{kTmp}, {}, {}, {{"./data", {}}, {".", {{"Save.DAT", kTmp}}}}, false, "moved ./Save.DAT"},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    // No later than anything made below: the walk's start.
    std::int64_t start = status(".").st_ctime;
    ASSERT_EQ(mkdir("data", 0755), 0);
    for (const std::string& f : c.files) make_file(f);
    for (const std::string& p : c.placeholders) make_placeholder(p);
    for (const auto& [to, from] : c.links) ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << c.told;
    JournalFile journal = journal_of(c.records, c.ended, start);
    Leftover left = journal_leftover(".", journal.fd.get(), journal.index, status(kTmp));
    EXPECT_EQ(told(left), c.told);
    EXPECT_FALSE(left.dir_lock) << c.told;
  }
}

// An entry is the one a journal recorded only by its whole identity: its
// kind and birth time besides its number, or where no birth time is
// recorded, its modification time as recorded while the walk had not
// ended, and a change time no later than the walk's end once it had.
TEST(LeftoverLookupTest, TakesAnEntryForTheOneRecordedOnlyByItsWholeIdentity) {
  using Alter = void (*)(EntryId&);
  const Alter as_is = [](EntryId&) {};
  const Alter unborn = [](EntryId& id) { id.born.reset(); };
  const struct Case {
    const char* label;
    bool second_name;  // the temporary name is a second name of save.dat, which was recorded
    Alter alter;
    bool ended, ended_long_ago;
    std::string told;
  } cases[] = {
      {"its birth time", false, as_is, false, false, "moved ./Save.DAT"},
      {"another birth time", false, born_otherwise, false, false, "unknown"},
      {"another kind", false, [](EntryId& id) { id.kind = S_IFDIR; }, false, false, "unknown"},
      {"no birth time, its modification time", false, unborn, false, false, "moved ./Save.DAT"},
      {"no birth time, another modification time", false,
       [](EntryId& id) {
         id.born.reset();
         id.modified->sec += 1;
       },
       false, false, "unknown"},
      {"no birth time nor modification time", false,
       [](EntryId& id) { id = {.dev = id.dev, .ino = id.ino, .kind = id.kind, .born = {},
                                .modified = {}}; },
       false, false, "unknown"},
      {"ended, its birth time", true, as_is, true, false, "second name of ./save.dat"},
      {"ended, another birth time", true, born_otherwise, true, false, "unknown"},
      {"ended, no birth time, unchanged since the end", true, unborn, true, false,
       "second name of ./save.dat"},
      {"ended, no birth time, renamed since the end", true, unborn, true, true,
       "second name of ./save.dat"},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    std::int64_t start = status(".").st_ctime;
    std::vector<Recorded> records{{".", {{"Save.DAT", kTmp}}}};
    if (c.second_name) {
      make_file("save.dat");
      ASSERT_EQ(link("save.dat", kTmpName), 0);
      records[0].names = {{"Save.DAT", "save.dat"}};
    } else {
      make_file(kTmp);
    }
    JournalFile journal = journal_of(records, c.ended, start, c.alter,
                                     c.ended_long_ago ? std::optional(FileTime{1, 0}) : std::nullopt);
    EXPECT_EQ(told(journal_leftover(".", journal.fd.get(), journal.index, status(kTmp))), c.told)
        << c.label;
  }
}

// A journal of the scratch directory in the store `state`, named for the
// walk of process `pid` started at `start`, recording the move of Save.DAT
// as the entry under the temporary name, unless `knows` is false.
std::string store_journal(const std::string& state, std::int64_t start, pid_t pid, bool knows,
                          const std::string& tail = "") {
  Status cwd = status(".");
  std::string name = std::to_string(cwd.st_dev) + "-" + std::to_string(cwd.st_ino) + "-" +
                     std::to_string(start) + ".000000000-" + std::to_string(pid) + ".journal";
  std::string text = journal_header("/scratch", entry_id(cwd), start);
  append_dir_record(text, entry_id(cwd), JournalWay::kFlag, ".");
  EntryId moved = entry_id(status(kTmp));
  if (!knows) moved.ino = 1;
  append_move_record(text, moved, "Save.DAT");
  std::string path = state + "/modprep/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0) << path;
  text += tail;
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Whether an exclusive lock on `path` is refused: another open file holds
// a lock on it.
bool locked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return refused;
}

// The journals of the directory, the newest first: the newest that knows the
// entry tells; a journal undone, or this run's own (the same file, whatever
// its name), is passed over for the one before it. Whether a walk is at work
// is the directory's lock alone, and when none is, the lookup holds it.
TEST(LeftoverLookupTest, FindsTheNewestJournalThatKnowsTheEntryAndWhetherAWalkIsAtWork) {
  const struct Case {
    const char* label;
    bool dir_held;      // another open file of the directory holds a shared lock
    bool journal_held;  // the middle journal, which knows it, is locked
    bool own;           // ... and is this run's own
    std::string tail;   // ... and ends with these records
    int age;            // of the journal that tells, in seconds before the start
    bool at_work;
  } cases[] = {
      {"no walk at work", false, false, false, "", 10, false},
      {"a walk at work", true, false, false, "", 10, true},
      {"its journal locked, the directory not", false, true, false, "", 10, false},
      {"this run's own", false, false, true, "", 20, false},
      {"undone", false, false, false, "undone 1766630100\n", 20, false},
      // What it left was put right since: it explains nothing more.
      {"settled", false, false, false, "settled 1766630100\n", 20, false},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    std::string state = scratch.path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((state + "/modprep").c_str(), 0700), 0);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    make_file(kTmp);
    std::int64_t start = status(".").st_ctime;
    std::string oldest = store_journal(state, start - 20, 999999, true);
    // Its name carries another pid: the file, not the name, is this run's.
    std::string path = store_journal(state, start - 10, 999998, true, c.tail);
    store_journal(state, start - 5, 999997, false);  // the newest knows nothing of it
    UniqueFd journal(open(path.c_str(), O_RDONLY));
    if (c.journal_held) {
      ASSERT_EQ(flock(journal.get(), LOCK_EX | LOCK_NB), 0) << c.label;
    }
    if (c.own) note_own_journal(journal.get());
    UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY));
    if (c.dir_held) {
      ASSERT_EQ(flock(dir.get(), LOCK_SH | LOCK_NB), 0) << c.label;
    }
    Leftover left = find_leftover(AT_FDCWD, ".", status(kTmp));
    note_own_journal(-1);
    EXPECT_EQ(left.kind, LeftoverKind::kMoved) << c.label;
    EXPECT_EQ(left.start, start - c.age) << c.label;
    EXPECT_EQ(left.old_name, "Save.DAT") << c.label;
    EXPECT_EQ(left.cwd, "/scratch") << c.label;
    EXPECT_EQ(left.at_work, c.at_work) << c.label;
    EXPECT_EQ(state + "/modprep/" + left.journal, c.age == 20 ? oldest : path) << c.label;
    // Held by this run while what it left is cleared: a walk that starts
    // meanwhile waits.
    EXPECT_EQ(static_cast<bool>(left.dir_lock), !c.at_work) << c.label;
    if (!c.at_work) {
      EXPECT_TRUE(locked(".")) << c.label;
      left.dir_lock.reset();
      dir.reset();
      EXPECT_FALSE(locked(".")) << c.label;
    }
    unsetenv("XDG_STATE_HOME");
  }
}

// A placeholder-like entry under the temporary name is taken for an empty
// placeholder of a journal's walk only when that journal is the working
// directory's, by its identity: a journal of another file system's
// directory of the same inode number, in its name or in its header, or of
// a directory that had the number before (another birth time), knows
// nothing of it.
TEST(LeftoverLookupTest, AJournalOfAnotherDirectoryIsPassedOver) {
  const struct Case {
    const char* label;
    dev_t name_dev, header_dev;  // added to the working directory's
    bool born_otherwise;         // the header gives another birth time
    LeftoverKind kind;
  } cases[] = {
      {"the working directory's", 0, 0, false, LeftoverKind::kPlaceholder},
      {"another device's", 1, 1, false, LeftoverKind::kUnknown},
      {"named for the working directory, another device's inside", 0, 1, false,
       LeftoverKind::kUnknown},
      {"of the working directory's number, born at another time", 0, 0, true,
       LeftoverKind::kUnknown},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    std::string state = scratch.path() + "/state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((state + "/modprep").c_str(), 0700), 0);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    make_placeholder(kTmp);
    Status cwd = status(".");
    std::int64_t start = cwd.st_ctime - 10;
    std::string name = std::to_string(cwd.st_dev + c.name_dev) + "-" +
                       std::to_string(cwd.st_ino) + "-" + std::to_string(start) +
                       ".000000000-999999.journal";
    EntryId id = entry_id(cwd);
    id.dev += c.header_dev;
    if (c.born_otherwise) born_otherwise(id);
    std::string text = journal_header("/scratch", id, start);
    append_dir_record(text, id, JournalWay::kPlaceholders, ".");
    int fd = open((state + "/modprep/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << c.label;
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(find_leftover(AT_FDCWD, ".", status(kTmp)).kind, c.kind) << c.label;
    unsetenv("XDG_STATE_HOME");
  }
}

// A placeholder is known by the way its walk's journal gives the directory,
// never by its mode: an empty file of this user is one, whatever its mode,
// where that way makes placeholders (all but the flag), and none where it
// is the flag or not found out yet (a walk writes the way down before its
// first move without the flag).
TEST(LeftoverLookupTest, APlaceholderIsOneOnlyWhereTheJournalsWayMakesThem) {
  const struct Case {
    JournalWay way;
    mode_t mode;
    std::string at_tmp, at_lower;  // told of a placeholder under each name
  } cases[] = {
      {JournalWay::kFlag, 0600, "unknown", "moved ./Save.DAT"},
      {JournalWay::kFlag, 0777, "unknown", "moved ./Save.DAT"},
      {JournalWay::kPlaceholders, 0777, "placeholder", "moved ./Save.DAT, placeholder save.dat"},
      {JournalWay::kPlaceholders, 0600, "placeholder", "moved ./Save.DAT, placeholder save.dat"},
      {JournalWay::kLinks, 0777, "placeholder", "moved ./Save.DAT, placeholder save.dat"},
      {JournalWay::kUnknown, 0644, "unknown", "moved ./Save.DAT"},
  };
  for (const Case& c : cases) {
    std::string label = std::string(1, static_cast<char>(c.way)) + " " + std::to_string(c.mode);
    for (bool under_tmp : {true, false}) {
      InScratchDir scratch;
      std::int64_t start = status(".").st_ctime;
      std::string empty = under_tmp ? kTmp : "save.dat";
      make_placeholder(empty);
      ASSERT_EQ(chmod(empty.c_str(), c.mode), 0) << label;
      std::vector<Recorded> records{{".", {}, c.way}};
      if (!under_tmp) {
        make_file(kTmp);
        records[0].names = {{"Save.DAT", kTmp}};
      }
      JournalFile journal = journal_of(records, false, start);
      EXPECT_EQ(told(journal_leftover(".", journal.fd.get(), journal.index, status(kTmp))),
                under_tmp ? c.at_tmp : c.at_lower)
          << label << (under_tmp ? " under the temporary name" : " under the lower-case name");
    }
  }
}

// An undo writes its way as the mover has it when it writes a directory's
// records: one not found out yet may have made a placeholder there.
TEST(LeftoverLookupTest, AnUndosWayNotFoundYetMayHaveMadeAPlaceholder) {
  InScratchDir scratch;
  std::int64_t start = status(".").st_ctime;
  make_placeholder(kTmp);
  std::string text = journal_header("/scratch", entry_id(status(".")), start);
  append_dir_record(text, entry_id(status(".")), JournalWay::kFlag, ".");
  append_end_record(text, now());
  text += "undo " + std::to_string(start) + "\n";
  append_dir_record(text, entry_id(status(".")), JournalWay::kUnknown, ".");
  UniqueFd fd(memfd_create("journal", MFD_CLOEXEC));
  ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::string error;
  std::optional<JournalIndex> index = index_journal(fd.get(), error);
  ASSERT_TRUE(index) << error;
  EXPECT_EQ(told(journal_leftover(".", fd.get(), *index, status(kTmp))), "placeholder");
}

// What was made before a journal's walk started is none of that walk's
// placeholders: neither an empty file at the lower-case name of the entry
// it moved, nor an empty file under the temporary name that it knows
// nothing of.
TEST(LeftoverLookupTest, WhatWasMadeBeforeAWalkStartedIsNotItsPlaceholder) {
  const struct Case {
    std::vector<std::string> files, placeholders;
    std::vector<Recorded> records;
    std::string told;
  } cases[] = {
      {{kTmp}, {"save.dat"}, {{".", {{"Save.DAT", kTmp}}}}, "moved ./Save.DAT"},
      {{}, {kTmp}, {{".", {}}}, "unknown"},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    for (const std::string& f : c.files) make_file(f);
    for (const std::string& p : c.placeholders) make_placeholder(p);
    // Later than anything made here, by more than any clock step.
    std::int64_t start = status(".").st_ctime + 100;
    JournalFile journal = journal_of(c.records, false, start);
    EXPECT_EQ(told(journal_leftover(".", journal.fd.get(), journal.index, status(kTmp))), c.told);
  }
}

}  // namespace
}  // namespace modprep
