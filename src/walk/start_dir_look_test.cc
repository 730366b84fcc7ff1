/*
 * Builds small directory trees on disk and checks which look look_of_working_dir() gives each, and
 * which name it reports as found. A table row lists the entries to make, make_entry() turns each
 * into a directory, link or file, and the look is then taken of the working directory. Paths are
 * relative, so the scratch directory must be entered before any entry is made.
 */
#include "walk/start_dir_look.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/in_scratch_dir_testing.h"

namespace modprep {
namespace {

// An entry of a case: a directory when it ends in "/", a link "name -> target",
// else a file.
void make_entry(const std::string& entry) {
  std::size_t arrow = entry.find(" -> ");
  // Tested before the trailing slash, so a link's target may end in one. In "drive_c -> /tmp" the
  // arrow is at 7: the name is the 7 characters before it, the target starts at 11.
  if (arrow != std::string::npos) {
    ASSERT_EQ(symlink(entry.substr(arrow + 4).c_str(), entry.substr(0, arrow).c_str()), 0);
  } else if (entry.back() == '/') {
    // Makes one level only, so a row must list "windows/" before "windows/system32/".
    ASSERT_EQ(mkdir(entry.c_str(), 0755), 0) << entry;
  } else {
    make_file(entry);
  }
}

TEST(StartDirLook, TheFirstCaseOfTheRuleDecides) {
  const struct {
    const char* label;
    std::vector<std::string> entries;
    StartLook look;
    // Compared exactly, so "Windows/System32" also proves that the case on disk is kept.
    std::string found;
  } cases[] = {
      {"a game", {"baldur.ini", "Data/"}, StartLook::kInstallation, ""},
      {"baldur.ini in capitals", {"BALDUR.INI"}, StartLook::kInstallation, ""},
      {"baldur.ini a directory", {"Baldur.ini/"}, StartLook::kInstallation, ""},
      {"baldur.ini a link to nothing", {"baldur.ini -> nowhere"}, StartLook::kInstallation, ""},
      {"no baldur.ini", {"Data/", "baldur.ini.bak"}, StartLook::kNoSettings, ""},
      {"empty", {}, StartLook::kNoSettings, ""},
      {"a prefix", {"dosdevices/", "drive_c/", "system.reg"}, StartLook::kWinePrefix, "drive_c"},
      {"dosdevices alone", {"dosdevices/"}, StartLook::kWinePrefix, "dosdevices"},
      {"a prefix with baldur.ini", {"drive_c/", "baldur.ini"}, StartLook::kWinePrefix, "drive_c"},
      {"drive_c a link", {"drive_c -> /tmp"}, StartLook::kNoSettings, ""},
      {"drive_c a file", {"Drive_C"}, StartLook::kNoSettings, ""},
      {"a C: drive",
       {"Program Files/", "users/", "windows/", "windows/system32/"},
       StartLook::kCDrive,
       "windows/system32"},
      {"a Windows partition",
       {"Windows/", "Windows/System32/"},
       StartLook::kCDrive,
       "Windows/System32"},
      {"windows without system32", {"windows/", "windows/Fonts/"}, StartLook::kNoSettings, ""},
      {"system32 a link", {"windows/", "windows/system32 -> /tmp"}, StartLook::kNoSettings, ""},
      {"windows a link",
       {"real/", "real/system32/", "windows -> real"},
       StartLook::kNoSettings,
       ""},
      {"a Windows directory", {"system32/", "Fonts/"}, StartLook::kWindowsDir, "system32"},
      {"a walk cut short",
       {"TMP_THIS_IS_A_VERY_TMP_NAME", "drive_c/"},
       StartLook::kWalkCutShort,
       ""},
  };
  for (const auto& c : cases) {
    // Made anew for each row, since a drive_c left from one would decide the next.
    InScratchDir scratch;
    for (const std::string& entry : c.entries) make_entry(entry);
    StartDirLook look = look_of_working_dir();
    EXPECT_EQ(look.look, c.look) << c.label;
    EXPECT_EQ(look.found, c.found) << c.label;
  }
}

}  // namespace
}  // namespace modprep
