// Whole-program tests: a yes to the lowercasing question where the working
// directory does not look like an installation directory (a Wine prefix,
// its C: drive, a Windows directory, a directory above the games) is asked
// again, naming the directory and the names that would change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialogue_texts.h"
#include "leftover.h"
#include "run_program.h"

namespace modprep_test {
namespace {

const std::string kPrefix =
    "holds drive_c: it looks like a Wine prefix, not an installation directory";
const std::string kCDrive =
    "holds windows/system32: it looks like a C: drive, not an installation directory";
const std::string kWindows =
    "holds system32: it looks like a Windows directory, not an installation directory";
const std::string kNoSettings =
    "holds no baldur.ini: it does not look like an installation directory";

// A Wine prefix in `root`/pfx, as a player's looks after a game's install:
// its drive link, its C: drive with Program Files, users and windows, and
// the game in Games/Saga with its settings file, named Baldur.ini: any case
// makes an installation directory. Thirteen names have capitals.
void make_prefix(const std::string& root) {
  const std::string c = root + "/pfx/drive_c";
  for (const char* dir :
       {"Program Files/Common Files", "ProgramData", "users/Public/Desktop", "users/steamuser",
        "windows/system32", "windows/Fonts", "Games/Saga/Data"})
    make_dirs(c + "/" + dir);
  for (const char* file : {"windows/system32/KERNEL32.DLL", "windows/Fonts/ARIAL.TTF",
                           "windows/win.ini", "Games/Saga/Baldur.ini", "Games/Saga/Data/AREA.DAT"})
    write_file(c + "/" + file, file);
  make_dirs(root + "/pfx/dosdevices");
  ASSERT_EQ(symlink("../drive_c", (root + "/pfx/dosdevices/c:").c_str()), 0);
  write_file(root + "/pfx/system.reg", "WINE REGISTRY Version 2\n");
}

// What list_tree() gives below `dir` once walked.
std::vector<std::string> walked(const std::string& dir) {
  std::vector<std::string> paths = list_tree(dir);
  for (std::string& path : paths) path = as_walked(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Each place, with no to the question asked again and with yes. A no
// renames nothing and the conversion's question follows; a yes walks. In
// the game's directory, or where no name would change, nothing more is
// asked.
TEST(UnusualDir, AYesIsAskedAgainWhereTheDirectoryDoesNotLookLikeAnInstallation) {
  const struct {
    const char* cwd;  // below the scratch directory
    std::string looks;
    std::string names;  // "": nothing more is asked
  } cases[] = {
      {"pfx", kPrefix, "the 13 names"},
      {"pfx/drive_c", kCDrive, "the 13 names"},
      {"pfx/drive_c/windows", kWindows, "the 3 names"},
      {"pfx/drive_c/Games", kNoSettings, "the 4 names"},
      {"pfx/drive_c/users/steamuser", kNoSettings, ""},
      {"pfx/drive_c/Games/Saga", "", ""},
  };
  for (const auto& c : cases) {
    for (bool yes : {false, true}) {
      std::string what = std::string(c.cwd) + (yes ? ", yes" : ", no");
      ScratchDir dir;
      make_prefix(dir.path());
      const std::string cwd = dir.at(c.cwd);
      std::vector<std::string> before = list_tree(dir.path()), lowered = walked(cwd);
      bool asked = !c.names.empty();
      RunResult r = run_modprep(
          {.stdin_bytes = asked ? (yes ? "y\ny\nn\n" : "y\nn\nn\n") : "y\nn\n", .cwd = cwd});
      std::string again = asked ? again_question(cwd, c.looks, c.names) + kPrompt : "";
      EXPECT_EQ(r.out, kQ1 + kPrompt + again + kQ2 + kPrompt) << what;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(r.status, 0) << what;
      if (asked && !yes)
        EXPECT_EQ(list_tree(dir.path()), before) << what;
      else
        EXPECT_EQ(list_tree(cwd), lowered) << what;
    }
  }
}

// The question asked again takes its answers as any question does: other
// lines bring the prompt alone again, and the end of input ends the run
// with the report, the conversion's question never asked.
TEST(UnusualDir, TheQuestionAskedAgainTakesAnswersAsAnyQuestion) {
  const std::string eof = kNoAnswer + report("End_of_file");
  const struct {
    std::string input;
    int prompts;  // of the question asked again
    bool lowered;
    std::string err = "";
    int status = 0;
  } cases[] = {
      {"y\nmaybe\n\ny\r\nY\nn\n", 4, true},
      {"y\nN\nn", 1, false},
      {"y\n", 1, false, eof, 2},
      {"y\nyes\n", 2, false, eof, 2},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    make_prefix(dir.path());
    const std::string cwd = dir.at("pfx/drive_c");
    std::vector<std::string> before = list_tree(cwd), lowered = walked(cwd);
    RunResult r = run_modprep({.stdin_bytes = c.input, .cwd = cwd});
    std::string prompts;
    for (int i = 0; i < c.prompts; ++i) prompts += kPrompt;
    EXPECT_EQ(r.out, kQ1 + kPrompt + again_question(cwd, kCDrive, "the 13 names") + prompts +
                         (c.status == 2 ? "" : kQ2 + kPrompt))
        << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(list_tree(cwd), c.lowered ? lowered : before) << c.input;
  }
}

}  // namespace
}  // namespace modprep_test
