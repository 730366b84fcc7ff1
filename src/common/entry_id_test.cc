#include "common/entry_id.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/in_scratch_dir_testing.h"
#include "common/unique_fd.h"

namespace modprep {
namespace {

using Time = std::optional<FileTime>;

EntryId recorded(std::uint64_t ino, std::uint32_t kind, Time born, Time modified = std::nullopt) {
  return {.dev = 7, .ino = ino, .kind = kind, .born = born, .modified = modified};
}

// An entry met on device 7, changed at `changed` and modified at `modified`.
Status met(std::uint64_t ino, mode_t kind, Time born, FileTime changed = {50, 0},
           FileTime modified = {40, 0}) {
  Status st{};
  st.st_dev = 7;
  st.st_ino = ino;
  st.st_mode = kind | 0644;
  st.st_ctim = {changed.sec, changed.nsec};
  st.st_mtim = {modified.sec, modified.nsec};
  st.born = born;
  return st;
}

// The entry a journal recorded, met again: by its birth time where the
// record has one, else by its modification time; never with another number
// or kind, nor by numbers alone.
TEST(EntryIdTest, IsRecordedTakesTheEntryByItsWholeIdentity) {
  const FileTime born{30, 5};
  const struct Case {
    const char* label;
    EntryId recorded;
    Status met;
    bool taken;
  } cases[] = {
      {"the same birth time", recorded(9, S_IFREG, born), met(9, S_IFREG, born), true},
      {"another birth time", recorded(9, S_IFREG, born), met(9, S_IFREG, FileTime{30, 6}), false},
      {"a birth time recorded, none met", recorded(9, S_IFREG, born), met(9, S_IFREG, {}), false},
      {"a birth time recorded, another modification time",
       recorded(9, S_IFREG, born, FileTime{1, 0}), met(9, S_IFREG, born, {60, 0}, {2, 0}), true},
      {"another inode", recorded(9, S_IFREG, born), met(8, S_IFREG, born), false},
      {"another kind", recorded(9, S_IFREG, born), met(9, S_IFDIR, born), false},
      {"no kind recorded", recorded(9, 0, born), met(9, S_IFLNK, born), true},
      // No birth time recorded but the modification time: that tells for a
      // file whatever its change time (every walk renames it), for a
      // directory nothing (its entries tell for it).
      {"none recorded, its modification time", recorded(9, S_IFREG, {}, FileTime{40, 0}),
       met(9, S_IFREG, {}, {60, 0}, {40, 0}), true},
      {"none recorded, another modification time", recorded(9, S_IFREG, {}, FileTime{40, 0}),
       met(9, S_IFREG, {}, {45, 0}, {40, 1}), false},
      {"a directory, none recorded, another modification time",
       recorded(9, S_IFDIR, {}, FileTime{40, 0}), met(9, S_IFDIR, {}, {60, 0}, {41, 0}), true},
      // Neither time recorded: numbers alone could be a later entry's.
      {"neither time recorded, a birth time met", recorded(9, S_IFREG, {}), met(9, S_IFREG, born),
       false},
      {"neither time recorded, none met", recorded(9, S_IFREG, {}), met(9, S_IFREG, {}), false},
      {"neither time recorded, a directory", recorded(9, S_IFDIR, {}), met(9, S_IFDIR, {}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_recorded(c.recorded, c.met), c.taken) << c.label;
  Status elsewhere = met(9, S_IFREG, born);
  elsewhere.st_dev = 8;
  EXPECT_FALSE(is_recorded(recorded(9, S_IFREG, born), elsewhere)) << "another device";
}

// A directory a journal recorded, met again: by its number, kind and birth
// time where the record has one.
TEST(EntryIdTest, IsRecordedDirTakesTheDirectoryByItsIdentity) {
  const FileTime born{30, 5};
  const struct Case {
    const char* label;
    EntryId recorded;
    Status met;
    bool taken;
  } cases[] = {
      {"the same birth time", recorded(9, S_IFDIR, born), met(9, S_IFDIR, born), true},
      {"another birth time", recorded(9, S_IFDIR, born), met(9, S_IFDIR, FileTime{31, 5}), false},
      {"a birth time recorded, none met", recorded(9, S_IFDIR, born), met(9, S_IFDIR, {}), false},
      {"none recorded, one met", recorded(9, S_IFDIR, {}), met(9, S_IFDIR, born), true},
      {"none recorded, none met, changed since", recorded(9, S_IFDIR, {}, FileTime{1, 0}),
       met(9, S_IFDIR, {}, {99, 0}, {98, 0}), true},
      {"another inode", recorded(9, S_IFDIR, born), met(8, S_IFDIR, born), false},
      {"inode 0 recorded", recorded(0, S_IFDIR, {}), met(9, S_IFDIR, born), false},
      {"not a directory", recorded(9, S_IFDIR, born), met(9, S_IFREG, born), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_recorded_dir(c.recorded, c.met), c.taken) << c.label;
  Status elsewhere = met(9, S_IFDIR, born);
  elsewhere.st_dev = 8;
  EXPECT_FALSE(is_recorded_dir(recorded(9, S_IFDIR, born), elsewhere)) << "another device";
}

// Two identities this run found are one entry's unless what both know
// differs: a kind or a birth time one of them lacks is no difference.
TEST(EntryIdTest, SameEntryComparesWhatBothKnow) {
  const FileTime born{30, 5};
  const struct Case {
    const char* label;
    EntryId a, b;
    bool same;
  } cases[] = {
      {"all the same", recorded(9, S_IFREG, born), recorded(9, S_IFREG, born), true},
      {"another modification time", recorded(9, S_IFREG, born, FileTime{1, 0}),
       recorded(9, S_IFREG, born, FileTime{2, 0}), true},
      {"no kind on one side", recorded(9, 0, born), recorded(9, S_IFDIR, born), true},
      {"no birth time on one side", recorded(9, S_IFREG, born), recorded(9, S_IFREG, {}), true},
      {"another kind", recorded(9, S_IFREG, born), recorded(9, S_IFDIR, born), false},
      {"another birth time", recorded(9, S_IFREG, born), recorded(9, S_IFREG, FileTime{30, 4}),
       false},
      {"another inode", recorded(9, S_IFREG, born), recorded(8, S_IFREG, born), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_entry(c.a, c.b), c.same) << c.label;
    EXPECT_EQ(same_entry(c.b, c.a), c.same) << c.label;
  }
}

// A number is a device and an inode alone: an entry made since on the
// number of one deleted has it too, whatever its kind or birth time.
TEST(EntryIdTest, SameNumberIsTheDeviceAndInodeAlone) {
  const FileTime born{30, 5};
  EXPECT_TRUE(same_number(recorded(9, S_IFDIR, born), met(9, S_IFDIR, born)));
  EXPECT_TRUE(same_number(recorded(9, S_IFDIR, born), met(9, S_IFREG, FileTime{31, 0})));
  EXPECT_FALSE(same_number(recorded(9, S_IFDIR, born), met(8, S_IFDIR, born)));
  Status elsewhere = met(9, S_IFDIR, born);
  elsewhere.st_dev = 8;
  EXPECT_FALSE(same_number(recorded(9, S_IFDIR, born), elsewhere));
}

// The status a query gives is the one stat(2) gives, with the birth time
// where the file system has one; the identity from it carries that time,
// the one from a plain stat none.
TEST(EntryIdTest, QueryStatusGivesTheStatusWithItsBirthTime) {
  InScratchDir scratch;
  make_file("file");
  ASSERT_EQ(symlink("file", "link"), 0);
  struct Case {
    const char* path;
    int flags;
    mode_t kind;
  } cases[] = {
      {"file", AT_SYMLINK_NOFOLLOW, S_IFREG},
      {"link", AT_SYMLINK_NOFOLLOW, S_IFLNK},
      {"link", 0, S_IFREG},
      {".", 0, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    Status st;
    ASSERT_EQ(query_status(AT_FDCWD, c.path, c.flags, st), 0);
    struct stat plain;
    ASSERT_EQ(fstatat(AT_FDCWD, c.path, &plain, c.flags), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(st.st_dev, plain.st_dev);
    EXPECT_EQ(st.st_ino, plain.st_ino);
    EXPECT_EQ(st.st_mode, plain.st_mode);
    EXPECT_EQ(st.st_nlink, plain.st_nlink);
    EXPECT_EQ(st.st_uid, plain.st_uid);
    EXPECT_EQ(st.st_size, plain.st_size);
    EXPECT_EQ(file_time(st.st_mtim), file_time(plain.st_mtim));
    EXPECT_EQ(file_time(st.st_ctim), file_time(plain.st_ctim));
    EntryId id = entry_id(st);
    EXPECT_EQ(id.born, st.born);
    EXPECT_EQ(id.kind, c.kind);
    EXPECT_EQ(id.modified, file_time(plain.st_mtim));
    EXPECT_EQ(entry_id(plain), (EntryId{.dev = id.dev, .ino = id.ino, .kind = id.kind,
                                        .born = std::nullopt, .modified = id.modified}));
  }
  // By a descriptor, as the undo queries a directory it opened.
  UniqueFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status by_fd, by_path;
  ASSERT_EQ(query_status(dir.get(), "", AT_EMPTY_PATH, by_fd), 0);
  ASSERT_EQ(query_status(AT_FDCWD, ".", 0, by_path), 0);
  EXPECT_EQ(entry_id(by_fd), entry_id(by_path));
  Status none;
  EXPECT_EQ(query_status(AT_FDCWD, "missing", AT_SYMLINK_NOFOLLOW, none), ENOENT);
  EXPECT_EQ(query_status(AT_FDCWD, "file/x", 0, none), ENOTDIR);
}

}  // namespace
}  // namespace modprep
