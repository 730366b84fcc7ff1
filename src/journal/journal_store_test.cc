#include "journal/journal_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/in_scratch_dir_testing.h"
#include "journal/journal_writer.h"

namespace modprep {
namespace {

// Sets the store's variables for as long as it lives (none when null).
class StoreEnv {
 public:
  StoreEnv(const char* state, const char* home) {
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
      const char* was = getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    set("XDG_STATE_HOME", state);
    set("HOME", home);
  }
  ~StoreEnv() {
    for (const auto& [name, value] : saved_) set(name, value ? value->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JournalStoreTest, ItsPathComesFromAnAbsoluteVariable) {
  struct Case {
    const char* state;
    const char* home;
    const char* path;
  } cases[] = {
      {"/s", "/h", "/s/modprep"},
      {"s", "/h", "/h/.local/state/modprep"},
      {"", "/h", "/h/.local/state/modprep"},
      {nullptr, "/h", "/h/.local/state/modprep"},
      {nullptr, "h", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    StoreEnv env(c.state, c.home);
    EXPECT_EQ(journal_store_path(), c.path) << (c.state ? c.state : "(unset)");
  }
  StoreEnv env(nullptr, nullptr);
  std::string why;
  errno = 0;
  EXPECT_EQ(open_journal_store(true, why).get(), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(why, "neither XDG_STATE_HOME nor HOME names a directory");
}

TEST(JournalStoreTest, MakesEachMissingDirectoryWithMode0700) {
  InScratchDir scratch;
  ASSERT_EQ(mkdir("home", 0755), 0);
  StoreEnv env(nullptr, (scratch.path() + "/home").c_str());
  mode_t old_mask = umask(0);
  std::string why;
  errno = 0;
  EXPECT_EQ(open_journal_store(false, why).get(), -1);
  EXPECT_EQ(errno, ENOENT);
  int store = open_journal_store(true, why).release();
  umask(old_mask);
  ASSERT_GE(store, 0) << why;
  close(store);
  for (const char* dir : {"home/.local", "home/.local/state", "home/.local/state/modprep"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
}

// The base is taken as the user set it; no directory below it is followed
// if it is a link, and nothing is made where such a link leads.
TEST(JournalStoreTest, NoDirectoryBelowTheBaseIsALink) {
  struct Case {
    const char* link;  // below home, a link to "elsewhere"
    const char* path;  // where the open stops
  } cases[] = {
      {".local", "/home/.local"},
      {".local/state", "/home/.local/state"},
      {".local/state/modprep", "/home/.local/state/modprep"},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    ASSERT_EQ(system("mkdir -p home/.local/state elsewhere"), 0);
    std::string link = std::string("home/") + c.link;
    ASSERT_EQ(system(("rm -rf " + link).c_str()), 0);
    ASSERT_EQ(symlink((scratch.path() + "/elsewhere").c_str(), link.c_str()), 0);
    StoreEnv env(nullptr, (scratch.path() + "/home").c_str());
    std::string why;
    EXPECT_EQ(open_journal_store(true, why).get(), -1) << c.link;
    EXPECT_EQ(why,
              scratch.path() + c.path + ": Not a directory (a symbolic link or not a directory)");
    EXPECT_EQ(names_in("elsewhere"), std::vector<std::string>{}) << c.link;
  }
  InScratchDir scratch;
  ASSERT_EQ(mkdir("state", 0700), 0);
  ASSERT_EQ(symlink("state", "base"), 0);
  StoreEnv env((scratch.path() + "/base").c_str(), nullptr);
  std::string why;
  int store = open_journal_store(true, why).release();
  EXPECT_GE(store, 0) << why;
  close(store);
  EXPECT_EQ(names_in("state"), std::vector<std::string>{"modprep"});
}

// A scratch working directory with a store of its own in "state".
struct WithStore {
  InScratchDir scratch;
  StoreEnv env{(scratch.path() + "/state").c_str(), nullptr};
  std::string store = scratch.path() + "/state/modprep";
  struct stat cwd;

  WithStore() {
    EXPECT_EQ(mkdir("state", 0700), 0);
    EXPECT_EQ(stat(".", &cwd), 0);
  }
  // The name of a journal of the directory `dev`, `ino` that started at `seconds`.
  static std::string name(std::uint64_t dev, std::uint64_t ino, int seconds) {
    return std::to_string(dev) + "-" + std::to_string(ino) + "-" + std::to_string(seconds) +
           ".000000000-1.journal";
  }
  // Makes the journal `name` in the store, `size` bytes long.
  void fake(const std::string& journal, off_t size = 0) {
    int fd = open((store + "/" + journal).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << journal;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  // A walk's journal with one change, finished; returns its name.
  std::string walk() {
    std::vector<std::string> before = names_in(store);
    JournalWriter writer;
    std::string why;
    EXPECT_TRUE(writer.create(why)) << why;
    writer.begin_dir(cwd.st_dev, JournalWay::kFlag, ".");
    writer.add_move(5, "A");
    writer.write_block();
    std::string mine;
    for (const std::string& n : names_in(store))
      if (std::find(before.begin(), before.end(), n) == before.end()) mine = n;
    writer.finish();
    return mine;
  }
};

TEST(JournalStoreTest, AJournalIsMadeWithMode0600AndLockedWhileItsWalkRuns) {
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
  int fd = open((s.store + "/" + names[0]).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(journal_in_use(fd));
  writer.begin_dir(s.cwd.st_dev, JournalWay::kFlag, ".");
  writer.add_move(5, "A");
  writer.write_block();
  writer.finish();
  EXPECT_FALSE(journal_in_use(fd));
  close(fd);
  int store = open_journal_store(false, why).release();
  StoredJournal stored = open_stored_journal(store, names[0]);
  close(store);
  EXPECT_EQ(stored.why, "");
  std::string bytes(stored.size, '\0');
  ASSERT_EQ(pread(stored.fd.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  std::string tail = "dir " + std::to_string(s.cwd.st_dev) + " f .\nmove 5 A a\nend\n";
  ASSERT_GT(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(0, 18), "modprep journal 1\n");
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

TEST(JournalStoreTest, AWalkThatChangedNoNameLeavesNoJournal) {
  WithStore s;
  JournalWriter writer;
  std::string why;
  ASSERT_TRUE(writer.create(why)) << why;
  writer.begin_dir(s.cwd.st_dev, JournalWay::kFlag, ".");
  writer.add_move(5, "already_lower");
  writer.write_block();
  writer.finish();
  EXPECT_EQ(names_in(s.store), std::vector<std::string>{});
}

// Of one working directory the newest 10 stay, and a journal that a run at
// work holds stays whatever its age.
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
      {"by bytes", {30 << 20, 30 << 20, 30 << 20, 0}, 2},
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

TEST(JournalStoreTest, AStoredJournalIsReadOnlyWhenItIsARegularFileOfItsOwn) {
  WithStore s;
  std::string why;
  int store = open_journal_store(true, why).release();
  ASSERT_GE(store, 0) << why;
  s.fake("plain");
  ASSERT_EQ(symlink("plain", (s.store + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((s.store + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* why;
  } cases[] = {
      {"plain", ""},
      {"link", "cannot be opened: Too many levels of symbolic links"},
      {"fifo", "not a regular file"},
      {"missing", "cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    StoredJournal stored = open_stored_journal(store, c.name);
    EXPECT_EQ(stored.why, c.why) << c.name;
    EXPECT_EQ(static_cast<bool>(stored.fd), c.why[0] == '\0') << c.name;
  }
  close(store);
}

}  // namespace
}  // namespace modprep
