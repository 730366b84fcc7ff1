/*
 * Runs one table of names, kinds and mount-point flags through entry_rule, then passes the
 * resulting rule to entered. Several rows fit more than one rule, so the table also pins the order
 * in which the rules are tried.
 */
#include "common/entry_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace modprep {
namespace {

// The temporary name wins over a link or a mount point, and a leading dot wins over both of those
// too: ".Link" and ".Mnt" are kHidden. Case matters for the temporary name itself, so its
// lower-case form is kMove, but not for a removal name. A removal name with a bad process id falls
// through to kMove: none, 0, trailing letters, or 99999999999, which exceeds INT_MAX.
TEST(EntryRule, HiddenLinkTemporaryNameAndMountPointAreLeftAlone) {
  const struct {
    const char* name;
    mode_t mode;
    bool mount_point;
    EntryRule rule;
    bool entered;
  } cases[] = {
      {"Data", S_IFDIR, false, EntryRule::kMove, true},
      {"FILE.TXT", S_IFREG, false, EntryRule::kMove, false},
      {"PIPE", S_IFIFO, false, EntryRule::kMove, false},
      {"tmp_this_is_a_very_tmp_name", S_IFDIR, false, EntryRule::kMove, true},
      {"TMP_THIS_IS_A_VERY_TMP_NAMEX", S_IFREG, false, EntryRule::kMove, false},
      {".", S_IFDIR, false, EntryRule::kHidden, false},
      {"..", S_IFDIR, false, EntryRule::kHidden, false},
      {".Cache", S_IFDIR, false, EntryRule::kHidden, false},
      {".TMP_THIS_IS_A_VERY_TMP_NAME", S_IFREG, false, EntryRule::kHidden, false},
      {"Docs", S_IFLNK, false, EntryRule::kLink, false},
      {".Link", S_IFLNK, false, EntryRule::kHidden, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME", S_IFDIR, false, EntryRule::kTmpName, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME", S_IFREG, true, EntryRule::kTmpName, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME", S_IFLNK, false, EntryRule::kTmpName, false},
      {"Mnt", S_IFDIR, true, EntryRule::kMountPoint, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME.removed.4242", S_IFREG, false, EntryRule::kRemoval, false},
      {"tmp_this_is_a_very_tmp_name.removed.7", S_IFREG, false, EntryRule::kRemoval, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME.removed.", S_IFREG, false, EntryRule::kMove, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME.removed.0", S_IFREG, false, EntryRule::kMove, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME.removed.12x", S_IFREG, false, EntryRule::kMove, false},
      {"TMP_THIS_IS_A_VERY_TMP_NAME.removed.99999999999", S_IFREG, false, EntryRule::kMove,
       false},
      {".Mnt", S_IFDIR, true, EntryRule::kHidden, false},
  };
  for (const auto& c : cases) {
    EntryRule rule = entry_rule(c.name, c.mode, c.mount_point);
    EXPECT_EQ(rule, c.rule) << c.name;
    EXPECT_EQ(entered(rule, c.mode), c.entered) << c.name;
  }
}

}  // namespace
}  // namespace modprep
