/*
 * Checks how the store's path is taken from the environment, how its directory is made, refused
 * and opened, and how a single journal in it is opened. A StoreEnv sets XDG_STATE_HOME and HOME
 * for a case and puts the old values back when it is destroyed, so cases do not see each other's
 * environment. open_journal_store() then works on real directories, and the tests compare its
 * errno, the exact text of `why` and what was left on disk. The exact texts make a reworded
 * warning fail here.
 */
#include "journal/journal_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "journal/journal_store_testing.h"

namespace modprep {
namespace {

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
  // An empty or relative XDG_STATE_HOME counts as unset: "s" and "" with HOME "/h" both give
  // /h/.local/state/modprep. A relative HOME gives no path at all.
  for (const Case& c : cases) {
    StoreEnv env(c.state, c.home);
    EXPECT_EQ(journal_store_path(), c.path) << (c.state ? c.state : "(unset)");
  }
  StoreEnv env(nullptr, nullptr);
  std::string why;
  // errno is cleared first, so that the EINVAL below must come from this call and not from an
  // earlier one.
  errno = 0;
  EXPECT_EQ(open_journal_store(true, why).get(), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(why, "neither XDG_STATE_HOME nor HOME names a directory");
}

TEST(JournalStoreTest, MakesEachMissingDirectoryWithMode0700) {
  InScratchDir scratch;
  ASSERT_EQ(mkdir("home", 0755), 0);
  StoreEnv env(nullptr, (scratch.path() + "/home").c_str());
  // With no mask, the modes read below are those the code asked for. Under a mask of 077 a
  // directory made with 0777 would also show 0700, and the test would prove nothing.
  mode_t old_mask = umask(0);
  std::string why;
  errno = 0;
  EXPECT_EQ(open_journal_store(false, why).get(), -1);
  EXPECT_EQ(errno, ENOENT);
  int store = open_journal_store(true, why).release();
  // Put back before the ASSERT, which returns from the test on failure and would leave the empty
  // mask to later tests.
  umask(old_mask);
  ASSERT_GE(store, 0) << why;
  close(store);
  for (const char* dir : {"home/.local", "home/.local/state", "home/.local/state/modprep"})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
}

// The state directory a user names, and every missing directory above it,
// is made with mode 0700 below the nearest one that exists.
TEST(JournalStoreTest, MakesAMissingStateDirectoryAndItsPathWithMode0700) {
  struct Case {
    const char* state;                   // below the scratch directory
    std::vector<std::string> made;       // what is made there, each 0700
  } cases[] = {
      {"/state", {"state", "state/modprep"}},
      {"/fresh/xdg/state",
       {"fresh", "fresh/xdg", "fresh/xdg/state", "fresh/xdg/state/modprep"}},
      {"//fresh//state//", {"fresh", "fresh/state", "fresh/state/modprep"}},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    StoreEnv env((scratch.path() + c.state).c_str(), nullptr);
    mode_t old_mask = umask(0);
    std::string why;
    UniqueFd store = open_journal_store(true, why);
    umask(old_mask);
    ASSERT_TRUE(store) << c.state << ": " << why;
    for (const std::string& dir : c.made) EXPECT_EQ(mode_of(dir), 0700u) << c.state << " " << dir;
    // The first name made is the sole entry of the scratch directory, so nothing was made beside
    // it. For "//fresh//state//" that is "fresh": repeated and trailing slashes name no directory
    // of their own.
    EXPECT_EQ(names_in("."), std::vector<std::string>{c.made[0]}) << c.state;
  }
  // Nothing is made through a "." or ".." that is missing.
  for (const char* state : {"/gone/../state", "/gone/./state", "/gone/.."}) {
    // Were "/gone/../state" shortened as text to "/state", the directory would be made. The ENOENT
    // and the still empty scratch directory show that the missing "gone" stops it.
    InScratchDir scratch;
    StoreEnv env((scratch.path() + state).c_str(), nullptr);
    std::string why;
    errno = 0;
    EXPECT_FALSE(open_journal_store(true, why)) << state;
    EXPECT_EQ(errno, ENOENT) << state;
    EXPECT_EQ(names_in("."), std::vector<std::string>{}) << state;
  }
}

// A run under sudo with a user's HOME makes nothing in it: what it made
// would be root's, and the user's own runs could not use it.
TEST(JournalStoreTest, MakesNothingInADirectoryOfAnotherUser) {
  InScratchDir scratch;
  // Root gives a directory away; anyone else finds /tmp, root's, writable.
  std::string home = "/tmp";
  // chown() to another user needs root, and root owns /tmp, so neither setup would serve for both
  // kinds of user.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir("home", 0777), 0);
    ASSERT_EQ(chown("home", 65534, 65534), 0);
    home = scratch.path() + "/home";
  }
  // /tmp is shared, so a .local may already be there. Its absence is asserted further down only if
  // it was absent before.
  bool had_local = access((home + "/.local").c_str(), F_OK) == 0;
  StoreEnv env(nullptr, home.c_str());
  std::string why;
  errno = 0;
  EXPECT_FALSE(open_journal_store(true, why));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(why, home + "/.local: not made: its directory belongs to another user");
  if (!had_local) {
    EXPECT_NE(access((home + "/.local").c_str(), F_OK), 0);
  }
  // Five is the length of "/tmp/": a scratch path of /tmp/abc gives the name "abc-state", which
  // other runs are unlikely to share.
  std::string missing = home + "/" + scratch.path().substr(5) + "-state";
  // The StoreEnvs of this test nest. They are destroyed in reverse order, each restoring what it
  // found, so the outermost brings back the real environment last.
  StoreEnv state(missing.c_str(), nullptr);
  EXPECT_FALSE(open_journal_store(true, why));
  EXPECT_EQ(why, missing + ": not made: its directory belongs to another user");
  // Nor a path to it there: the first directory to be made is named.
  StoreEnv deeper((missing + "/xdg/state").c_str(), nullptr);
  EXPECT_FALSE(open_journal_store(true, why));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(why, missing + ": not made: its directory belongs to another user");
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

TEST(JournalStoreTest, AStoreOthersMayWriteIsRefused) {
  InScratchDir scratch;
  ASSERT_EQ(mkdir("modprep", 0700), 0);
  StoreEnv env(scratch.path().c_str(), nullptr);
  // 0720 and 0702 show that the write bit of the group alone, or of others alone, is enough to
  // refuse the store. The 0755 further down shows that reading by others is allowed. chmod() sets
  // these modes exactly, as the umask does not apply to it.
  for (mode_t mode : {0777u, 0770u, 0720u, 0702u}) {
    ASSERT_EQ(chmod("modprep", mode), 0);
    std::string why;
    errno = 0;
    EXPECT_FALSE(open_journal_store(false, why)) << mode;
    EXPECT_EQ(errno, EPERM) << mode;
    EXPECT_EQ(why, scratch.path() + "/modprep: others may write it") << mode;
  }
  for (mode_t mode : {0700u, 0755u}) {
    ASSERT_EQ(chmod("modprep", mode), 0);
    std::string why;
    EXPECT_TRUE(open_journal_store(false, why)) << mode << why;
  }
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
    // Removing `.local` takes the `state` below it along, so the link replaces the whole rest of
    // the path. If the open followed it, a new "state" would appear in "elsewhere", which has to
    // stay empty.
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
  // Here the link is $XDG_STATE_HOME itself, which is followed: "modprep" ends up in "state", the
  // link's target.
  ASSERT_EQ(symlink("state", "base"), 0);
  StoreEnv env((scratch.path() + "/base").c_str(), nullptr);
  std::string why;
  int store = open_journal_store(true, why).release();
  EXPECT_GE(store, 0) << why;
  close(store);
  EXPECT_EQ(names_in("state"), std::vector<std::string>{"modprep"});
}

TEST(JournalStoreTest, AStoredJournalIsReadOnlyWhenItIsARegularFileOfItsOwn) {
  WithStore s;
  std::string why;
  // Makes the modprep directory too, which WithStore leaves out; fake() below needs it to exist.
  int store = open_journal_store(true, why).release();
  ASSERT_GE(store, 0) << why;
  s.fake("plain");
  // The target is relative and exists in the store, so the refusal is due to the link itself and
  // not to a missing file.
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
    // A descriptor and a reason exclude each other: `fd` is held exactly when `why` is empty.
    EXPECT_EQ(static_cast<bool>(stored.fd), c.why[0] == '\0') << c.name;
  }
  close(store);
}

}  // namespace
}  // namespace modprep

