// Whole-program tests: the dialogue and the failure report.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

std::string report(const std::string& text) { return "Fatal error: exception " + text + "\n"; }

std::string sys_error(int err) { return report("Sys_error(\"" + std::string(std::strerror(err)) + "\")"); }

// One upper-case file tells whether the walk ran.
const std::vector<std::string> kUntouched = {"README.TXT"};
const std::vector<std::string> kWalked = {"readme.txt"};

TEST(Dialogue, AnswersInEitherCase) {
  const struct {
    std::string input;
    std::string out;
    const std::vector<std::string>& tree;
  } cases[] = {
      {"y\nn\n", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
      {"Y\nN\n", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
      {"n\nn\n", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      {"N\nN\n", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      {"maybe\ny\nn\n", kQ1 + kPrompt + kPrompt + kQ2 + kPrompt, kWalked},
      // The last answer counts without its line feed.
      {"n\nn", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      {"y\nn", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.at("README.TXT"), "x");
    RunResult r = run_modprep({.stdin_bytes = c.input, .cwd = dir.path()});
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, "") << c.input;
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(list_tree(dir.path()), c.tree) << c.input;
  }
}

TEST(Dialogue, RefusedAnswersRepeatOnlyThePrompt) {
  const std::string refused[] = {"yes", "", "y\r", " y", "y ", "\ty", "nn",
                                 std::string(5000, 'y')};
  std::string all;
  for (const std::string& answer : refused) {
    ScratchDir dir;
    write_file(dir.at("README.TXT"), "x");
    RunResult r = run_modprep({.stdin_bytes = answer + "\nn\nn\n", .cwd = dir.path()});
    EXPECT_EQ(r.out, kQ1 + kPrompt + kPrompt + kQ2 + kPrompt) << answer;
    EXPECT_EQ(r.status, 0) << answer;
    EXPECT_EQ(list_tree(dir.path()), kUntouched) << answer;
    all += answer + "\n";
  }
  // All of them in a row, then a yes: the message is still written once.
  ScratchDir dir;
  write_file(dir.at("README.TXT"), "x");
  RunResult r = run_modprep({.stdin_bytes = all + "y\nn\n", .cwd = dir.path()});
  std::string prompts;
  for (std::size_t i = 0; i <= std::size(refused); ++i) prompts += kPrompt;
  EXPECT_EQ(r.out, kQ1 + prompts + kQ2 + kPrompt);
  EXPECT_EQ(list_tree(dir.path()), kWalked);
}

TEST(Dialogue, EndOfInputEndsTheRun) {
  const struct {
    std::string input;
    std::string out;
    const std::vector<std::string>& tree;
  } cases[] = {
      {"", kQ1 + kPrompt, kUntouched},
      {"maybe\n", kQ1 + kPrompt + kPrompt, kUntouched},
      {"n\n", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      // What the walk did stays done.
      {"y\n", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.at("README.TXT"), "x");
    RunResult r = run_modprep({.stdin_bytes = c.input, .cwd = dir.path()});
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, report("End_of_file")) << c.input;
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_EQ(list_tree(dir.path()), c.tree) << c.input;
  }
}

// The flush before the first answer fails, so no answer is read and the
// walk does not run, though a yes is waiting.
TEST(Dialogue, StandardOutputThatTakesNothingEndsTheRun) {
  const struct {
    const char* label;
    RunOptions options;
    int err;
  } cases[] = {
      {"closed", {.close_stdout = true}, EBADF},
      {"full device", {.stdout_path = "/dev/full"}, ENOSPC},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    write_file(dir.at("README.TXT"), "x");
    RunOptions options = c.options;
    options.stdin_bytes = "y\nn\n";
    options.cwd = dir.path();
    RunResult r = run_modprep(options);
    EXPECT_EQ(r.err, sys_error(c.err)) << c.label;
    EXPECT_EQ(r.status, 2) << c.label;
    EXPECT_EQ(list_tree(dir.path()), kUntouched) << c.label;
  }
}

TEST(Dialogue, StandardInputThatCannotBeReadEndsTheRun) {
  ScratchDir dir;
  RunResult r = run_modprep({.cwd = dir.path(), .stdin_path = dir.path()});
  EXPECT_EQ(r.out, kQ1 + kPrompt);
  EXPECT_EQ(r.err, sys_error(EISDIR));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace modprep_test
