// Whole-program tests: --help and --version, and the arguments that are
// still ignored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kUsage =
    "Usage: modprep [--help | --version]\n"
    "\n"
    "Start it in the installation directory of the Windows program (the one that\n"
    "holds baldur.ini). It asks two questions there, in this order:\n"
    "  1. Do you want to lowercase everything?\n"
    "     Gives every file and directory below the working directory its\n"
    "     lower-case name; hidden entries and symbolic links are left alone.\n"
    "     In /, in your home directory and in any directory that holds it,\n"
    "     it renames nothing.\n"
    "  2. Do you want to generate linux.ini from baldur.ini?\n"
    "     Writes linux.ini from the drive paths of baldur.ini and the drive\n"
    "     links in $HOME/.wine/dosdevices.\n"
    "Answer each with y or n (either case) and Enter. The answers may also come\n"
    "from a pipe, one per line: printf 'n\\ny\\n' | modprep\n"
    "\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and the licence and exit\n"
    "Other arguments are ignored.\n"
    "\n"
    "Exit status:\n"
    "  0  all went well\n"
    "  1  the lowercasing left something as it was; a warning \"modprep: ...\"\n"
    "     says what\n"
    "  2  a failure ended the run; the line \"Fatal error: exception ...\" says which\n"
    "\n"
    "The manual: man modprep\n";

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
  const struct {
    std::vector<std::string> args;
    const std::string& out;
  } cases[] = {
      {{"--help"}, kUsage},
      {{"--version"}, kVersion},
      // Only the first argument counts; the rest are ignored.
      {{"--help", "--version"}, kUsage},
      {{"--version", "-x", "y"}, kVersion},
  };
  for (const auto& c : cases) {
    Installation inst;
    std::vector<std::string> home_before = list_tree(inst.home);
    RunResult r = inst.run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.stdin_offset, 0) << c.args[0] << ": an answer was read";
    EXPECT_EQ(list_tree(inst.game), kGameTree) << c.args[0];
    EXPECT_EQ(read_file(inst.game + "/baldur.ini"), kBaldurIni);
    EXPECT_EQ(read_file(inst.game + "/Data/AREA01.DAT"), "area");
    EXPECT_EQ(list_tree(inst.home), home_before) << c.args[0];
  }
}

TEST(CommandLine, OtherArgumentsAreIgnored) {
  const std::vector<std::string> cases[] = {
      {"-x"}, {"help"}, {"-h"}, {"--HELP"}, {"--help=x"}, {"--versions"}, {""},
      {"-x", "--help"}, {"y", "--version"}};
  const std::vector<std::string> walked = {
      "baldur.ini", "data/", "data/area01.dat", "data/override/", "linux.ini", "movies/",
      "movies/intro.avi", "saga.exe"};
  for (const auto& args : cases) {
    Installation inst;
    RunResult r = inst.run(args);
    EXPECT_EQ(r.out, kQ1 + kPrompt + kQ2 + kPrompt) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.stdin_offset, 4) << args[0];  // both answers read
    EXPECT_EQ(list_tree(inst.game), walked) << args[0];
  }
}

TEST(CommandLine, HelpOnAStandardOutputThatTakesNothingIsReported) {
  Installation inst;
  RunResult r = run_modprep(
      {.cwd = inst.game, .home = inst.home, .stdout_path = "/dev/full", .args = {"--version"}});
  EXPECT_EQ(r.err, report("Sys_error(\"No space left on device\")"));
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace modprep_test
