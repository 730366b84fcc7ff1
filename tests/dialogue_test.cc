// Whole-program tests: the dialogue and the failure report.
#include <gtest/gtest.h>

#include "question_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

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
