// Whole-program tests: --help and --version, and the arguments that are
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "paths_not_on_disk.h"
#include "run_program.h"

namespace modprep_test {
namespace {

// The usage's lines that carry what a user looks for in it: what it does
// and where, the two questions as the dialogue asks them, which Wine prefix
// the second one reads, that answers may come from a pipe, the options, the
// exit statuses and the manual.
const std::vector<std::string> kUsageLines = {
    "Usage: modprep [--undo | --dry-run | --help | --version]",
    "Start it in the installation directory of the Windows program (the one that",
    "  1. " + kQ1.substr(0, kQ1.find('\n')),
    "  2. " + kQ2.substr(0, kQ2.find('\n')),
    // Where the drive links come from, in the order the conversion takes.
    "       $WINEPREFIX, when it is set and not empty (its pfx, when only that",
    "       $STEAM_COMPAT_DATA_PATH/pfx, when that variable names a directory;",
    "       the prefix whose drive_c holds the working directory;",
    "       the prefix that a launcher's record gives the game installed in the",
    "         Bottles' records; a record whose prefix is missing ends the run;",
    "       $HOME/.wine.",
    "from a pipe, one per line: printf 'n\\ny\\n' | modprep",
    "  --undo     give back the names that the last lowercasing here changed,",
    "  --help     show this text and exit",
    "  --version  show the version and the licence and exit",
    "Any other argument, or a second one, is refused: nothing is asked.",
    "  0  all went well",
    "  1  the lowercasing or the undo left something as it was, modprep --undo",
    "     cannot give the names back, a path of linux.ini does not exist, or",
    "  2  an argument was refused, or a failure ended the run: a line",
    "     line \"Fatal error: exception ...\" says which it was",
    "The manual: man modprep",
};

// Whether `text` is whole lines, each at most 80 bytes, holding the lines
// of kUsageLines in their order, the first one first and the last one last.
::testing::AssertionResult IsUsage(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) return ::testing::AssertionFailure() << "no line feed at the end";
    lines.push_back(text.substr(pos, lf - pos));
    if (lines.back().size() > 80) return ::testing::AssertionFailure() << "long: " << lines.back();
    pos = lf + 1;
  }
  if (lines.empty() || lines.front() != kUsageLines.front() || lines.back() != kUsageLines.back())
    return ::testing::AssertionFailure() << "does not begin and end as a usage: " << text;
  auto at = lines.begin();
  for (const std::string& want : kUsageLines) {
    at = std::find(at, lines.end(), want);
    if (at == lines.end()) return ::testing::AssertionFailure() << "lacks, in order: " << want;
  }
  return ::testing::AssertionSuccess();
}

// The version is project()'s; the package check compares it with the package's.
const std::string kVersion =
    "modprep " MODPREP_VERSION "\n"
    "Copyright (c) 2026 The modprep developers; free software under the MIT licence.\n";

const std::string kBaldurIni = "[Drives]\nHD0:=C:\\Games\\Saga\\\nCD1:=C:\\Games\\Saga\\Data\\\n";

// An installation full of capitals beside a HOME whose Wine drive c: would
// let the conversion write linux.ini: any job that ran would show.
struct Installation {
  ScratchDir scratch;
  std::string game = scratch.at("Saga");
  std::string home = scratch.at("home");

  Installation() {
    make_dirs(game + "/Data/Override");
    make_dirs(game + "/Movies");
    make_dirs(home + "/.wine/dosdevices");
    write_file(game + "/Data/AREA01.DAT", "area");
    write_file(game + "/Movies/INTRO.AVI", "intro");
    write_file(game + "/Saga.exe", "exe");
    write_file(game + "/baldur.ini", kBaldurIni);
    if (symlink("../drive_c", (home + "/.wine/dosdevices/c:").c_str()) != 0)
      throw std::runtime_error("symlink");
  }
  RunResult run(const std::vector<std::string>& args) {
    // Both answers yes: whatever reads them walks and converts.
    return run_modprep({.stdin_bytes = "y\ny\n", .cwd = game, .home = home, .args = args});
  }
};

const std::vector<std::string> kGameTree = {
    "Data/", "Data/AREA01.DAT", "Data/Override/", "Movies/", "Movies/INTRO.AVI",
    "Saga.exe", "baldur.ini"};

TEST(CommandLine, HelpAndVersionPrintAndTouchNothing) {
  std::string usage;
  const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"--version"}, false},
  };
  for (const auto& c : cases) {
    Installation inst;
    std::vector<std::string> home_before = list_tree(inst.home);
    RunResult r = inst.run(c.args);
    if (c.help) {
      EXPECT_TRUE(IsUsage(r.out));
      // The same bytes, whatever follows.
      if (usage.empty()) usage = r.out;
      EXPECT_EQ(r.out, usage);
    } else {
      EXPECT_EQ(r.out, kVersion) << c.args[0];
    }
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.stdin_offset, 0) << c.args[0] << ": an answer was read";
    EXPECT_EQ(list_tree(inst.game), kGameTree) << c.args[0];
    EXPECT_EQ(read_file(inst.game + "/baldur.ini"), kBaldurIni);
    EXPECT_EQ(read_file(inst.game + "/Data/AREA01.DAT"), "area");
    EXPECT_EQ(list_tree(inst.home), home_before) << c.args[0];
  }
}

// Anything but one option alone is refused with one line that names it:
// nothing is asked, no answer is read, nothing is renamed or written.
TEST(CommandLine, AnyOtherArgumentIsRefused) {
  const std::string kSeeHelp = "; modprep --help lists the options";
  auto unknown = [&](const std::string& arg) {
    return "unknown argument '" + arg + "'" + kSeeHelp;
  };
  auto extra = [&](const std::string& arg, const std::string& option) {
    return "one option at most, but '" + arg + "' follows '" + option + "'" + kSeeHelp;
  };
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      // What a player who meant an option may type.
      {{"undo"}, unknown("undo")},
      {{"-u"}, unknown("-u")},
      {{"--Undo"}, unknown("--Undo")},
      {{"--UNDO"}, unknown("--UNDO")},
      {{"-h"}, unknown("-h")},
      {{"help"}, unknown("help")},
      {{"--HELP"}, unknown("--HELP")},
      {{"-V"}, unknown("-V")},
      {{"--versions"}, unknown("--versions")},
      {{"--dry"}, unknown("--dry")},
      {{"-N"}, unknown("-N")},
      // An option with more to it, an empty one, a bare dash.
      {{"--help=x"}, unknown("--help=x")},
      {{"--undo=x"}, unknown("--undo=x")},
      {{""}, unknown("")},
      {{"-"}, unknown("-")},
      {{"--"}, unknown("--")},
      // The first argument is the one named, whatever follows.
      {{"-x", "--help"}, unknown("-x")},
      {{"y", "--version"}, unknown("y")},
      {{"-x", "--undo"}, unknown("-x")},
      // One option alone: a second argument of any kind is refused.
      {{"--help", "--version"}, extra("--version", "--help")},
      {{"--version", "-x", "y"}, extra("-x", "--version")},
      {{"--undo", "--undo"}, extra("--undo", "--undo")},
      {{"--undo", ""}, extra("", "--undo")},
      // A control byte in an argument is shown escaped, on one line.
      {{"-\x1b[2J\n"}, unknown("-\\033[2J\\n")},
  };
  for (const auto& c : cases) {
    std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    Installation inst;
    std::vector<std::string> home_before = list_tree(inst.home);
    RunResult r = inst.run(c.args);
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, says(c.says)) << label;
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.stdin_offset, 0) << label << ": an answer was read";
    EXPECT_EQ(list_tree(inst.game), kGameTree) << label;
    EXPECT_EQ(list_tree(inst.home), home_before) << label;
  }
}

TEST(CommandLine, HelpOnAStandardOutputThatTakesNothingIsReported) {
  Installation inst;
  RunResult r = run_modprep(
      {.cwd = inst.game, .home = inst.home, .stdout_path = "/dev/full", .args = {"--version"}});
  EXPECT_EQ(r.err, says("this text cannot be shown: No space left on device; send the output of "
                        "modprep where it can be written") +
                       report("Sys_error(\"No space left on device\")"));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace modprep_test
