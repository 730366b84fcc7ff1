#include "walk/set_aside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace modprep {
namespace {

struct stat on_device(dev_t dev) {
  struct stat st{};
  st.st_dev = dev;
  st.st_mode = S_IFREG | 0644;
  return st;
}

// Which of two entries takes their name: the later change, to the
// nanosecond; none for equal times, nor for either on another device than
// the working directory.
TEST(SetAside, TheLaterChangeTakesTheName) {
  const struct {
    const char* label;
    FileTime a, b;
    dev_t a_dev, b_dev;
    Later want;
  } cases[] = {
      {"the first later", {10, 5}, {10, 4}, 1, 1, Later::kFirst},
      {"the second later", {9, 999999999}, {10, 0}, 1, 1, Later::kSecond},
      {"changed at once", {10, 5}, {10, 5}, 1, 1, Later::kNeither},
      {"the first on another device", {11, 0}, {10, 0}, 2, 1, Later::kOtherDevice},
      {"the second on another device", {10, 0}, {11, 0}, 1, 2, Later::kOtherDevice},
      {"both on another device, at once", {10, 0}, {10, 0}, 2, 2, Later::kOtherDevice},
  };
  for (const auto& c : cases)
    EXPECT_EQ(later_of(on_device(c.a_dev), c.a, on_device(c.b_dev), c.b, 1), c.want) << c.label;
}

// The change time of an entry a merge moved is the one from before the
// move; then the journal block's; then its status now.
TEST(SetAside, ChangeTimesFromBeforeTheWalkMovedAnEntry) {
  SetAside aside;
  Status moved{}, other{};
  moved.st_dev = other.st_dev = 1;
  moved.st_ino = 7;
  other.st_ino = 8;
  moved.st_mode = other.st_mode = S_IFREG | 0644;
  moved.st_ctim = {5, 0};
  note_merge_move(aside, moved);
  moved.st_ctim = {50, 0};  // the merge's move changed it
  other.st_ctim = {30, 0};
  const FileTime block{20, 0};
  EXPECT_EQ(changed_before(aside, moved, &block), (FileTime{5, 0}));
  EXPECT_EQ(changed_before(aside, other, &block), block);
  EXPECT_EQ(changed_before(aside, other, nullptr), (FileTime{30, 0}));
}

}  // namespace
}  // namespace modprep
