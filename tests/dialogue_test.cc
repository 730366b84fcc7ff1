// Whole-program tests: the dialogue and the failure report.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "dialogue_texts.h"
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

// The plain words `what`, the system's text for `err` and `advice`, then the
// report of Sys_error with that text alone.
std::string sys_error(const std::string& what, int err, const std::string& advice) {
  std::string why = std::strerror(err);
  return says(what + ": " + why + "; " + advice) + report("Sys_error(\"" + why + "\")");
}

const std::string kUnshown = "the questions cannot be shown";
const std::string kUnshownAdvice =
    "run modprep in a terminal, or send its output where it can be written";

// One upper-case file tells whether the walk ran; baldur.ini makes the
// directory an installation directory, where a yes asks nothing more.
const std::vector<std::string> kUntouched = {"README.TXT", "baldur.ini"};
const std::vector<std::string> kWalked = {"baldur.ini", "readme.txt"};

// Runs the utility with `options` in a fresh directory holding README.TXT
// and baldur.ini; `tree` receives what the directory holds afterwards.
RunResult run_in_tree(RunOptions options, std::vector<std::string>& tree) {
  ScratchDir dir;
  write_file(dir.at("README.TXT"), "x");
  write_file(dir.at("baldur.ini"), "");
  options.cwd = dir.path();
  RunResult r = run_modprep(options);
  tree = list_tree(dir.path());
  return r;
}

TEST(Dialogue, AnswersDecideWhatRuns) {
  const std::string eof = kNoAnswer + report("End_of_file");
  const struct {
    std::string input;
    std::string out;
    const std::vector<std::string>& tree;
    std::string err = "";
    int status = 0;
  } cases[] = {
      {"y\nn\n", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
      {"Y\nN\n", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
      {"n\nn\n", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      {"N\nN\n", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      {"maybe\ny\nn\n", kQ1 + kPrompt + kPrompt + kQ2 + kPrompt, kWalked},
      // The last answer counts without its line feed.
      {"n\nn", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched},
      {"y\nn", kQ1 + kPrompt + kQ2 + kPrompt, kWalked},
      // End of input at a question ends the run; question 2 is not asked
      // after the first, and what the walk did stays done.
      {"", kQ1 + kPrompt, kUntouched, eof, 2},
      {"maybe\n", kQ1 + kPrompt + kPrompt, kUntouched, eof, 2},
      {"n\n", kQ1 + kPrompt + kQ2 + kPrompt, kUntouched, eof, 2},
      {"y\n", kQ1 + kPrompt + kQ2 + kPrompt, kWalked, eof, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tree;
    RunResult r = run_in_tree({.stdin_bytes = c.input}, tree);
    EXPECT_EQ(r.out, c.out) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(tree, c.tree) << c.input;
  }
}

TEST(Dialogue, RefusedAnswersRepeatOnlyThePrompt) {
  const std::string refused[] = {"yes", "", "y\r", " y", "y ", "\ty", "nn", std::string(5000, 'y')};
  std::string all;
  std::vector<std::string> tree;
  for (const std::string& answer : refused) {
    RunResult r = run_in_tree({.stdin_bytes = answer + "\nn\nn\n"}, tree);
    EXPECT_EQ(r.out, kQ1 + kPrompt + kPrompt + kQ2 + kPrompt) << answer;
    EXPECT_EQ(r.status, 0) << answer;
    EXPECT_EQ(tree, kUntouched) << answer;
    all += answer + "\n";
  }
  // All of them in a row, then a yes: the message is still written once.
  RunResult r = run_in_tree({.stdin_bytes = all + "y\nn\n"}, tree);
  std::string prompts;
  for (std::size_t i = 0; i <= std::size(refused); ++i) prompts += kPrompt;
  EXPECT_EQ(r.out, kQ1 + prompts + kQ2 + kPrompt);
  EXPECT_EQ(tree, kWalked);
}

// The flush before the first answer fails, so no answer is read and the
// walk does not run, though a yes is waiting.
TEST(Dialogue, StandardOutputThatTakesNothingEndsTheRun) {
  const struct {
    const char* label;
    RunOptions options;
    int err;
  } cases[] = {
      {"closed", {.stdin_bytes = "y\nn\n", .close_stdout = true}, EBADF},
      {"full device", {.stdin_bytes = "y\nn\n", .stdout_path = "/dev/full"}, ENOSPC},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tree;
    RunResult r = run_in_tree(c.options, tree);
    EXPECT_EQ(r.err, sys_error(kUnshown, c.err, kUnshownAdvice)) << c.label;
    EXPECT_EQ(r.status, 2) << c.label;
    EXPECT_EQ(tree, kUntouched) << c.label;
  }
}

TEST(Dialogue, StandardInputThatCannotBeReadEndsTheRun) {
  ScratchDir dir;
  RunResult r = run_modprep({.cwd = dir.path(), .stdin_path = dir.path()});
  EXPECT_EQ(r.out, kQ1 + kPrompt);
  EXPECT_EQ(r.err, sys_error("the answers cannot be read", EISDIR,
                             "run modprep in a terminal, or give it one y or n a line"));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace modprep_test
