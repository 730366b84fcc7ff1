/*
 * Checks the text that unusual_dir_question() builds from a directory's name, its look and the
 * count of names to change. A table covers the looks and the cases that must give an empty string,
 * which lowercase_action() takes as no further question; a second test puts a control byte in the
 * path. The function is handed plain values, so no directory is read and no answer is needed.
 */
#include "run/questions.h"

#include <gtest/gtest.h>

#include <string>

namespace modprep {
namespace {

TEST(UnusualDirQuestion, NamesTheDirectoryWhatItLooksLikeAndTheCount) {
  const std::string anyway = " below it anyway?\n";
  // Stops before "the", as a count that was cut short reads "more than 100,000 names" with no
  // article.
  const std::string not_one = ", not an installation directory.\nLowercase ";
  // The found text is empty for kNoSettings, whose wording names baldur.ini itself. The flag
  // `more` alone picks "more than": the function compares the count with no bound.
  const struct {
    StartDirLook look;
    NamesToLower names;
    std::string question;
  } cases[] = {
      {{StartLook::kNoSettings, ""},
       {.count = 3110, .more = false, .read = true},
       "/home/p/Games holds no baldur.ini: it does not look like an installation directory.\n"
       "Lowercase the 3,110 names" +
           anyway},
      {{StartLook::kWinePrefix, "drive_c"},
       {.count = 1, .more = false, .read = true},
       "/home/p/Games holds drive_c: it looks like a Wine prefix" + not_one + "the 1 name" +
           anyway},
      {{StartLook::kCDrive, "windows/system32"},
       {.count = 100000, .more = true, .read = true},
       "/home/p/Games holds windows/system32: it looks like a C: drive" + not_one +
           "more than 100,000 names" + anyway},
      {{StartLook::kWindowsDir, "System32"},
       {.count = 999, .more = false, .read = true},
       "/home/p/Games holds System32: it looks like a Windows directory" + not_one +
           "the 999 names" + anyway},
      {{StartLook::kNoSettings, ""},
       {.count = 1234567, .more = false, .read = true},
       "/home/p/Games holds no baldur.ini: it does not look like an installation directory.\n"
       "Lowercase the 1,234,567 names" +
           anyway},
      // Nothing is asked where nothing would change or nothing was read.
      {{StartLook::kNoSettings, ""}, {.count = 0, .more = false, .read = true}, ""},
      {{StartLook::kNoSettings, ""}, {.count = 5, .more = false, .read = false}, ""},
      // Nor where it looks as a walk's start should, or cannot be told.
      {{StartLook::kInstallation, ""}, {.count = 5, .more = false, .read = true}, ""},
      {{StartLook::kWalkCutShort, ""}, {.count = 5, .more = false, .read = true}, ""},
      {{StartLook::kUnread, ""}, {.count = 5, .more = false, .read = true}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unusual_dir_question("/home/p/Games", c.look, c.names), c.question) << c.question;
}

// Only the directory is escaped: the line feed in its name becomes a backslash and an n, while the
// question's own line feeds stay and split it into two lines.
TEST(UnusualDirQuestion, ControlBytesInThePathAreShownEscaped) {
  EXPECT_EQ(unusual_dir_question("/home/p/My\nGames", {StartLook::kNoSettings, ""},
                                 {.count = 2, .more = false, .read = true}),
            "/home/p/My\\nGames holds no baldur.ini: it does not look like an installation "
            "directory.\nLowercase the 2 names below it anyway?\n");
}

}  // namespace
}  // namespace modprep
