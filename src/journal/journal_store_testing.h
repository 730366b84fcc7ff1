// What the tests of the journal's store and writer share: a scratch working
// directory with a store of its own, and the store's variables set for as
// long as it lives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "common/in_scratch_dir_testing.h"
#include "journal/journal_writer.h"

namespace modprep {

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

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct WithStore {
  InScratchDir scratch;
  StoreEnv env{(scratch.path() + "/state").c_str(), nullptr};
  std::string store = scratch.path() + "/state/modprep";
  Status cwd;

  WithStore() {
    EXPECT_EQ(mkdir("state", 0700), 0);
    EXPECT_EQ(query_status(AT_FDCWD, ".", 0, cwd), 0);
  }
  // The identity of a file of the working directory's device, as recorded.
  EntryId file_id(std::uint64_t ino) const {
    return {.dev = cwd.st_dev, .ino = ino, .kind = S_IFREG, .born = std::nullopt,
            .modified = std::nullopt};
  }
  // The name of a journal of the directory `dev`, `ino` that started at `seconds`.
  static std::string name(std::uint64_t dev, std::uint64_t ino, int seconds) {
    return std::to_string(dev) + "-" + std::to_string(ino) + "-" + std::to_string(seconds) +
           ".000000000-1.journal";
  }
  // Makes the journal `name` in the store, `size` bytes long (at least its
  // last line), of a walk that ended unless its last line is `last`.
  void fake(const std::string& journal, off_t size = 0,
            const std::string& last = "end 1766630050.000000000\n") {
    int fd = open((store + "/" + journal).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << journal;
    // The line before it ends where it begins, as in a journal.
    std::string tail = size > static_cast<off_t>(last.size()) ? "\n" + last : last;
    off_t at = std::max<off_t>(0, size - static_cast<off_t>(tail.size()));
    ASSERT_EQ(ftruncate(fd, at), 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  // A walk's journal with one change, finished; returns its name.
  std::string walk() {
    std::vector<std::string> before = names_in(store);
    JournalWriter writer;
    std::string why;
    EXPECT_TRUE(writer.create(why)) << why;
    writer.begin_dir(entry_id(cwd), JournalWay::kFlag, ".");
    writer.add_move(file_id(5), "A");
    writer.write_block();
    writer.note_moved("A", false);
    std::string mine;
    for (const std::string& n : names_in(store))
      if (std::find(before.begin(), before.end(), n) == before.end()) mine = n;
    writer.finish();
    return mine;
  }
};

}  // namespace modprep
