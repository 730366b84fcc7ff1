#include "move/move.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace modprep {

// The mover's testing seam: a way taken without finding it out.
struct MoverTesting {
  static void choose(Mover& mover, dev_t dev, MoveWay way) { mover.choose(dev, way); }
};

namespace {

// A scratch directory made the working directory for the test, since the
// temporary name lies there; the old one comes back afterwards.
class MoveTest : public ::testing::TestWithParam<MoveWay> {
 protected:
  void SetUp() override {
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(old_cwd_, 0);
    char name[] = "/tmp/modprep-move-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    ASSERT_EQ(chdir(name), 0);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    sub_ = open("sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub_, 0);
  }
  void TearDown() override {
    close(sub_);
    EXPECT_EQ(fchdir(old_cwd_), 0);
    close(old_cwd_);
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // Makes `path` a file holding `bytes`, or a directory if `bytes` is null.
  static void make(const std::string& path, const char* bytes) {
    if (!bytes) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
      return;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes)));
    close(fd);
  }
  static std::string content(const std::string& path) {
    char buf[64];
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "(none)";
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // A mover that takes the test's way, and the status of sub/`name`.
  Mover mover(const std::string& name, struct stat& st) {
    EXPECT_EQ(fstatat(sub_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    Mover m;
    if (GetParam() != MoveWay::kUnknown) MoverTesting::choose(m, st.st_dev, GetParam());
    return m;
  }

  int old_cwd_ = -1, sub_ = -1;
  std::string dir_;
};

const MoveWay kWays[] = {MoveWay::kUnknown, MoveWay::kLinks, MoveWay::kPlaceholders};

// An entry of each kind goes to the temporary name and on to its new name,
// whole, leaving nothing behind.
TEST_P(MoveTest, MovesThroughTheTemporaryName) {
  for (const char* bytes : {"file", static_cast<const char*>(nullptr)}) {
    make("sub/Entry", bytes);
    if (!bytes) make("sub/Entry/INSIDE", "inside");
    struct stat st;
    Mover m = mover("Entry", st);
    MoveResult to = m.to_tmp(sub_, "Entry", st);
    EXPECT_EQ(to.err, 0);
    EXPECT_FALSE(exists("sub/Entry"));
    MoveResult from = m.from_tmp(sub_, "entry", st);
    EXPECT_EQ(from.err, 0);
    EXPECT_EQ(from.stray_err, 0);
    EXPECT_FALSE(exists(kTmpName));
    struct stat after;
    ASSERT_EQ(lstat("sub/entry", &after), 0);
    EXPECT_EQ(after.st_ino, st.st_ino);
    EXPECT_EQ(after.st_nlink, st.st_nlink);
    EXPECT_EQ(content(bytes ? "sub/entry" : "sub/entry/INSIDE"), bytes ? "file" : "inside");
    if (GetParam() == MoveWay::kUnknown) {
      EXPECT_EQ(m.way(st.st_dev), MoveWay::kFlag);
    }
    ASSERT_EQ(system(bytes ? "rm sub/entry" : "rm -r sub/entry"), 0);
  }
}

// A taken temporary name refuses the first move, a taken new name the
// second, whatever holds them; nothing is replaced or left behind.
TEST_P(MoveTest, TakenNamesAreRefused) {
  const char* kinds[] = {"taken", nullptr};
  for (const char* bytes : {"file", static_cast<const char*>(nullptr)}) {
    for (const char* holder : kinds) {
      make("sub/Entry", bytes);
      make(kTmpName, holder);
      struct stat st;
      Mover m = mover("Entry", st);
      EXPECT_EQ(m.to_tmp(sub_, "Entry", st).err, EEXIST);
      EXPECT_TRUE(exists("sub/Entry"));
      if (holder) {
        EXPECT_EQ(content(kTmpName), "taken");
      }
      ASSERT_EQ(system(("rm -r " + std::string(kTmpName)).c_str()), 0);

      make("sub/entry", holder);
      ASSERT_EQ(m.to_tmp(sub_, "Entry", st).err, 0);
      MoveResult from = m.from_tmp(sub_, "entry", st);
      EXPECT_EQ(from.err, EEXIST);
      EXPECT_EQ(from.placeholder_err, 0);
      EXPECT_TRUE(exists(kTmpName));
      if (holder) {
        EXPECT_EQ(content("sub/entry"), "taken");
      }
      EXPECT_EQ(m.from_tmp(sub_, "Entry", st).err, 0);
      EXPECT_FALSE(exists(kTmpName));
      ASSERT_EQ(system("rm -r sub/Entry sub/entry"), 0);
    }
  }
}

// One entry's move to its lower-case name ends in one outcome: renamed, or
// kept under its own name with the move that was refused, nothing left.
TEST_P(MoveTest, ToLowerEndsInOneOutcome) {
  struct Case {
    const char* label;
    const char* taken;  // the name that holds a file beforehand, or null
    EntryEnd end;
    EntryStep step;
    int err;
    const char* entry_at;  // where the entry is afterwards
  };
  const Case cases[] = {
      {"both names free", nullptr, EntryEnd::kRenamed, EntryStep::kToTmp, 0, "sub/entry"},
      {"the temporary name taken", kTmpName, EntryEnd::kKept, EntryStep::kToTmp, EEXIST,
       "sub/Entry"},
      {"the lower-case name taken", "sub/entry", EntryEnd::kKept, EntryStep::kToTarget, EEXIST,
       "sub/Entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    make("sub/Entry", "mine");
    if (c.taken) make(c.taken, "taken");
    struct stat st;
    Mover m = mover("Entry", st);
    EntryMove move = m.move_to(sub_, "Entry", "entry", st);
    EXPECT_EQ(move.end, c.end);
    EXPECT_EQ(move.err, c.err);
    if (c.end == EntryEnd::kKept) {
      EXPECT_EQ(move.step, c.step);
    }
    EXPECT_EQ(move.left.stray_err, 0);
    EXPECT_EQ(move.left.placeholder_err, 0);
    EXPECT_EQ(content(c.entry_at), "mine");
    if (c.taken) {
      EXPECT_EQ(content(c.taken), "taken");
    } else {
      EXPECT_FALSE(exists(kTmpName));
    }
    ASSERT_EQ(system(("rm -f sub/Entry sub/entry " + std::string(kTmpName)).c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, MoveTest, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<MoveWay>& info) {
                           switch (info.param) {
                             case MoveWay::kLinks:
                               return std::string("HardLinks");
                             case MoveWay::kPlaceholders:
                               return std::string("Placeholders");
                             default:
                               return std::string("FlagFoundOut");
                           }
                         });

}  // namespace
}  // namespace modprep
