#include "leftover/leftover_settle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/in_scratch_dir_testing.h"
#include "journal/journal.h"
#include "journal/journal_store.h"
#include "move/move.h"

namespace modprep {
namespace {

const std::string kTmp = kTmpName;

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Standard error, into a file, for as long as it lives.
class CapturedErr {
 public:
  explicit CapturedErr(const std::string& path) : path_(path) {
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(dup2(fd, 2), 0);
    close(fd);
  }
  ~CapturedErr() { restore(); }
  std::string text() {
    restore();
    return read_all(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// A walk that was started in ./sub: it moved Save.DAT of its directory
// `dir` ("." or "./data") to the temporary name of ./sub, where the entry
// `tmp` lies now. Returns the journal's path in the store `state`.
std::string journal_of_sub(const std::string& state, const std::string& dir, std::int64_t start) {
  Status sub, tmp, in;
  EXPECT_EQ(query_status(AT_FDCWD, "sub", 0, sub), 0);
  EXPECT_EQ(query_status(AT_FDCWD, ("sub/" + dir).c_str(), 0, in), 0);
  EXPECT_EQ(query_status(AT_FDCWD, ("sub/" + kTmp).c_str(), AT_SYMLINK_NOFOLLOW, tmp), 0);
  std::string text = journal_header("/scratch/sub", entry_id(sub), start);
  append_dir_record(text, entry_id(in), JournalWay::kPlaceholders, dir);
  append_move_record(text, entry_id(tmp), "Save.DAT");
  std::string path = state + "/modprep/" + std::to_string(sub.st_dev) + "-" +
                     std::to_string(sub.st_ino) + "-" + std::to_string(start) +
                     ".000000000-999999.journal";
  std::ofstream(path) << text;
  EXPECT_EQ(chmod(path.c_str(), 0600), 0);
  return path;
}

// A leftover that a walk started in a directory below left there, met by
// the walk of the directory above: cleared when that walk is gone, with
// one warning and what the walk above must know of the names it changed;
// left as it is, named from its journal, while that walk is at work.
TEST(SettleLeftover, ClearsWhatAWalkThatIsGoneLeftBelowTheWorkingDirectory) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct Case {
    const char* label;
    std::string dir;      // the journal's directory of the move
    bool placeholder;     // an empty placeholder of that walk at ./sub/save.dat
    bool second_name;     // the temporary name is a second name of ./sub/data/save.dat
    bool old_name_taken;  // ./sub/Save.DAT is another file
    bool at_work;         // a walk of ./sub is at work: ./sub is locked
    std::string warning;  // after "modprep: sub/TMP_THIS_IS_A_VERY_TMP_NAME: "
    std::string put_back_as, removed, tree;
  } cases[] = {
      {"gone, its placeholder at the lower-case name", ".", true, false, false, false,
       "put back as sub/Save.DAT, where the lowercasing of DATE stopped; the empty file "
       "sub/save.dat it made is removed",
       "Save.DAT", "save.dat", "Save.DAT data/"},
      {"at work", ".", true, false, false, true,
       "sub/Save.DAT (on its way to sub/save.dat, which is now an empty file modprep made) is "
       "under the temporary name, and stays as it is: another modprep is at work in "
       "/scratch/sub; run modprep again once it has ended",
       "", "", kTmp + " data/ save.dat"},
      {"gone, a second name", "./data", false, true, false, false,
       "removed: a spare name of sub/data/save.dat that the lowercasing of DATE left", "", "",
       "data/"},
      {"gone, its old name taken", ".", false, false, true, false,
       "left by the lowercasing of DATE as sub/Save.DAT, stays: that name is taken; put it back "
       "with: mv -n -T sub/" +
           kTmp + " sub/Save.DAT",
       "", "", "Save.DAT " + kTmp + " data/"},
  };
  for (const Case& c : cases) {
    InScratchDir scratch;
    std::int64_t start = 0;
    {
      struct stat st;
      ASSERT_EQ(stat(".", &st), 0);
      start = st.st_ctime;
    }
    ASSERT_EQ(mkdir("state", 0700), 0);
    ASSERT_EQ(mkdir("state/modprep", 0700), 0);
    setenv("XDG_STATE_HOME", (scratch.path() + "/state").c_str(), 1);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(mkdir("sub/data", 0755), 0);
    if (c.second_name) {
      make_file("sub/data/save.dat");
      ASSERT_EQ(link("sub/data/save.dat", ("sub/" + kTmp).c_str()), 0);
    } else {
      make_file("sub/" + kTmp);
    }
    if (c.placeholder) close(open("sub/save.dat", O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (c.old_name_taken) make_file("sub/Save.DAT");
    journal_of_sub(scratch.path() + "/state", c.dir, start);
    int holder = open("sub", O_RDONLY | O_DIRECTORY);
    if (c.at_work) {
      EXPECT_EQ(flock(holder, LOCK_SH | LOCK_NB), 0) << c.label;
    }
    int sub = open("sub", O_RDONLY | O_DIRECTORY);
    Status tmp;
    ASSERT_EQ(query_status(sub, kTmpName, AT_SYMLINK_NOFOLLOW, tmp), 0);
    CapturedErr err(scratch.path() + "/err");
    LeftoverEnd end = settle_leftover(sub, "./sub", tmp);
    std::string warning = c.warning;
    if (std::size_t date = warning.find("DATE"); date != std::string::npos)
      warning.replace(date, 4, journal_date(start));
    EXPECT_EQ(err.text(), "modprep: sub/" + kTmp + ": " + warning + "\n") << c.label;
    EXPECT_EQ(end.cleared, !c.at_work) << c.label;
    EXPECT_EQ(end.put_back_as, c.put_back_as) << c.label;
    EXPECT_EQ(end.removed, c.removed) << c.label;
    std::string tree;
    for (const char* name : {"Save.DAT", kTmpName, "data", "save.dat"}) {
      struct stat st;
      if (fstatat(sub, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        tree += std::string(tree.empty() ? "" : " ") + name + (S_ISDIR(st.st_mode) ? "/" : "");
    }
    EXPECT_EQ(tree, c.tree) << c.label;
    close(sub);
    close(holder);
    unsetenv("XDG_STATE_HOME");
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace modprep
