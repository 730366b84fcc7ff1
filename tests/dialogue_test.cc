// Whole-program tests: the dialogue and the failure report.
#include <gtest/gtest.h>

#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kQ1 =
    "Do you want to lowercase everything?\n"
    "(run if you extracted some mods since the last time you ran this utility)\n";
const std::string kQ2 =
    "Do you want to generate linux.ini from baldur.ini?\n(needed once per installation)\n";
const std::string kPrompt = "[Y]es or [N]o\n";

TEST(Dialogue, TwoNoesAskBothQuestionsAndChangeNothing) {
  ScratchDir dir;
  write_file(dir.at("README.TXT"), "x");
  RunResult r = run_modprep({.stdin_bytes = "n\nn\n", .cwd = dir.path()});
  EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(list_tree(dir.path()), std::vector<std::string>{"README.TXT"});
}

}  // namespace
}  // namespace modprep_test
