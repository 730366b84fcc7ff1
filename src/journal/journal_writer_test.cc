#include "journal/journal_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal_fields.h"
#include "journal/journal_model_testing.h"
#include "journal/journal_store.h"
#include "journal/journal_store_testing.h"

namespace modprep {
namespace {

TEST(JournalStoreTest, AJournalIsMadeWithMode0600AndEndedWithItsWalk) {
  WithStore s;
  mode_t old_mask = umask(0);
  JournalWriter writer;
  std::string why;
  ASSERT_TRUE(writer.create(why)) << why;
  umask(old_mask);
  EXPECT_EQ(mode_of(s.store), 0700u);
  std::vector<std::string> names = names_in(s.store);
  ASSERT_EQ(names.size(), 1u);
  std::string prefix = std::to_string(s.cwd.st_dev) + "-" + std::to_string(s.cwd.st_ino) + "-";
  EXPECT_EQ(names[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(mode_of(s.store + "/" + names[0]), 0600u);
  const EntryId moved{.dev = s.cwd.st_dev, .ino = 5, .kind = S_IFREG, .born = FileTime{7, 8},
                      .modified = FileTime{9, 10}};
  writer.begin_dir(entry_id(s.cwd), JournalWay::kFlag, ".");
  writer.add_move(moved, "A");
  writer.write_block();
  writer.note_moved("A", false);
  struct timespec before, after;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  writer.finish();
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
  int store = open_journal_store(false, why).release();
  StoredJournal stored = open_stored_journal(store, names[0]);
  close(store);
  EXPECT_EQ(stored.why, "");
  std::string bytes(stored.size, '\0');
  ASSERT_EQ(pread(stored.fd.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  std::string id = std::to_string(s.cwd.st_dev) + " " + std::to_string(s.cwd.st_ino) + " ";
  append_time(id, s.cwd.born);
  std::string records = "dir " + id + " f .\nmove " + std::to_string(s.cwd.st_dev) +
                        " 5 f 7.000000008 9.000000010 A a\nend ";
  ASSERT_GT(bytes.size(), records.size());
  EXPECT_EQ(bytes.substr(0, 18), "modprep journal 3\n");
  EXPECT_EQ(bytes.substr(bytes.find("\ncwd ") + 5, id.size()), id);
  EXPECT_EQ(bytes.substr(bytes.find("\ndir ") + 1, records.size()), records);
  // Its end, at the time the walk ended.
  std::string error;
  std::optional<Journal> journal = parse_journal(bytes, error);
  ASSERT_TRUE(journal) << error;
  EXPECT_EQ(journal->cwd_id, (EntryId{.dev = s.cwd.st_dev, .ino = s.cwd.st_ino, .kind = S_IFDIR,
                                      .born = s.cwd.born, .modified = std::nullopt}));
  ASSERT_TRUE(journal->ended_at);
  EXPECT_LE(file_time(before), *journal->ended_at);
  EXPECT_LE(*journal->ended_at, file_time(after));
  ASSERT_EQ(journal->dirs.size(), 1u);
  ASSERT_EQ(journal->dirs[0].moves.size(), 1u);
  EXPECT_EQ(journal->dirs[0].moves[0].id, moved);
}

// A journal stays only when its walk was told of a move that changed a
// name: one whose old name has a capital, or any on a mount that takes a
// name in another case for the same entry. What was recorded alone, moved
// or not, keeps none.
TEST(JournalStoreTest, AWalkThatChangedNoNameLeavesNoJournal) {
  const struct Case {
    const char* label;
    const char* recorded;
    std::vector<std::pair<const char*, bool>> moved;  // old name, case ignored
    bool kept;
  } cases[] = {
      {"recorded in lower case, moved", "already_lower", {{"already_lower", false}}, false},
      {"recorded with a capital, not moved", "Save.DAT", {}, false},
      {"recorded with a capital, moved", "Save.DAT", {{"Save.DAT", false}}, true},
      {"lower case, moved where case is ignored", "save.dat", {{"save.dat", true}}, true},
      {"two moves, the second a change", "a", {{"a", false}, {"B", false}}, true},
  };
  for (const Case& c : cases) {
    WithStore s;
    JournalWriter writer;
    std::string why;
    ASSERT_TRUE(writer.create(why)) << why;
    writer.begin_dir(entry_id(s.cwd), JournalWay::kFlag, ".");
    writer.add_move(s.file_id(5), c.recorded);
    writer.write_block();
    for (const auto& [old_name, case_ignored] : c.moved) writer.note_moved(old_name, case_ignored);
    writer.finish();
    EXPECT_EQ(names_in(s.store).size(), c.kept ? 1u : 0u) << c.label;
  }
}

// Of one working directory the newest 10 stay, and a journal that an undo
// holds (locked) stays whatever its age.
TEST(JournalStoreTest, TheNewestTenOfADirectoryStayAndALockedOneIsNeverPruned) {
  WithStore s;
  std::string why;
  open_journal_store(true, why);
  for (int i = 0; i < 12; ++i) s.fake(WithStore::name(s.cwd.st_dev, s.cwd.st_ino, 1000 + i));
  // Of another directory: not counted with these.
  s.fake(WithStore::name(s.cwd.st_dev, s.cwd.st_ino + 1, 900));
  std::string oldest = WithStore::name(s.cwd.st_dev, s.cwd.st_ino, 1000);
  int held = open((s.store + "/" + oldest).c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::string mine = s.walk();
  close(held);
  std::vector<std::string> kept = {mine, oldest,
                                   WithStore::name(s.cwd.st_dev, s.cwd.st_ino + 1, 900)};
  for (int i = 3; i < 12; ++i)
    kept.push_back(WithStore::name(s.cwd.st_dev, s.cwd.st_ino, 1000 + i));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(s.store), kept);
  int store = open_journal_store(false, why).release();
  std::vector<std::string> of_cwd = journals_of(store, entry_id(s.cwd));
  close(store);
  ASSERT_EQ(of_cwd.size(), 11u);
  EXPECT_EQ(of_cwd.front(), mine);
  EXPECT_EQ(of_cwd.back(), oldest);
}

// In all, the newest kJournalsInAll stay, and no more than kStoreBytes.
TEST(JournalStoreTest, TheStoreIsBoundedInAll) {
  struct Case {
    const char* label;
    std::vector<off_t> sizes;  // of other directories' journals, the newest first
    std::size_t kept;          // of them
  } cases[] = {
      {"by count", std::vector<off_t>(kJournalsInAll + 5, 0), kJournalsInAll - 1},
      {"by bytes", {100 << 20, 100 << 20, 100 << 20, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WithStore s;
    std::string why;
    open_journal_store(true, why);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      made.push_back(WithStore::name(1, 1000 + i, static_cast<int>(5000 - i)));
      s.fake(made.back(), c.sizes[i]);
    }
    std::vector<std::string> kept(made.begin(), made.begin() + c.kept);
    kept.push_back(s.walk());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(s.store), kept);
  }
}

// What the store keeps whatever the limits: the journal just written, one
// whose walk did not end (what that walk left may need it), and one whose
// last line is no record (damaged, or of another version); a journal
// already undone goes without a word, one that could be undone with one.
TEST(JournalStoreTest, PruningKeepsWhatIsNeededAndWarnsOfWhatCouldBeUndone) {
  WithStore s;
  std::string why;
  UniqueFd store = open_journal_store(true, why);
  ASSERT_TRUE(store) << why;
  std::string own = WithStore::name(1, 7, 9000), open = WithStore::name(1, 8, 8000),
              undone = WithStore::name(1, 9, 7000), ended = WithStore::name(1, 10, 6000),
              cut = WithStore::name(1, 11, 5000), made = WithStore::name(1, 12, 4000),
              retried = WithStore::name(1, 13, 3000), damaged = WithStore::name(1, 14, 2000);
  s.fake(own, static_cast<off_t>(kStoreBytes) + 1);
  s.fake(open, 100, "move 1 5 f - - A a\n");
  s.fake(undone, 0, "undone 1766630100\n");
  s.fake(ended);
  s.fake(cut, 100, "move 1 5 f - - A");
  // A walk at work that has made its journal and not yet written to it.
  s.fake(made, 0, "");
  s.fake(retried, 100, "retry 1766630100\n");
  s.fake(damaged, 100, "end\n");
  std::string err = stderr_of([&] { prune_journals(store.get(), entry_id(s.cwd), own); });
  std::vector<std::string> kept = {own, open, cut, made, damaged};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(s.store), kept);
  std::string removed =
      ": removed, as modprep keeps at most 256 MiB of records of its renames; modprep --undo can "
      "no longer give back the names it held\n";
  EXPECT_EQ(err, "modprep: " + s.store + "/" + ended + removed + "modprep: " + s.store + "/" +
                     retried + removed);
}

// A directory's journals are found by its device and inode both: another
// file system's directory of the same inode number has journals of its own.
TEST(JournalStoreTest, TheJournalsOfADirectoryAreFoundByItsDeviceAndInode) {
  WithStore s;
  std::string why;
  open_journal_store(true, why);
  std::string mine = WithStore::name(s.cwd.st_dev, s.cwd.st_ino, 1000);
  s.fake(mine);
  s.fake(WithStore::name(s.cwd.st_dev + 1, s.cwd.st_ino, 1001));
  s.fake(WithStore::name(s.cwd.st_dev, s.cwd.st_ino + 1, 1002));
  int store = open_journal_store(false, why).release();
  EXPECT_EQ(journals_of(store, entry_id(s.cwd)), std::vector<std::string>{mine});
  close(store);
}

}  // namespace
}  // namespace modprep
