/*
 * Checks format_failure() against a table of failures, each with the exact text expected. The rows
 * go from a bare name through string and integer arguments to texts at and past kReportTextMax,
 * and one loop compares them byte for byte.
 */
#include "run/exit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace modprep {
namespace {

struct FormatCase {
  const char* label;
  // Stored by value as a Failure, so a row made from a derived class such as End_of_file keeps its
  // base part alone.
  Failure failure;
  // A std::string, as one expected text holds a NUL byte: 11 bytes up to the quote, 3 of argument
  // and 2 to close make the 16 given there.
  std::string text;
};

// "Sys_error(\"" and "\")" take 13 of the 255 bytes.
std::string sys_error_text(std::size_t n) { return "Sys_error(\"" + std::string(n, 'a') + "\")"; }

// A Sys_error of 243 bytes makes 243 + 13 = 256, so the closing parenthesis goes; with 300 the cut
// falls after 244 of them, and both closing bytes go.
TEST(FormatFailure, EveryKindAndArgumentShape) {
  const FormatCase cases[] = {
      {"no arguments", Not_found(), "Not_found"},
      {"plain words left out", with_plain(Not_found(), "no drive"), "Not_found"},
      {"end of file", End_of_file(), "End_of_file"},
      {"blocked io", Sys_blocked_io(), "Sys_blocked_io"},
      {"one string", Sys_error("baldur.ini: No such file or directory"),
       "Sys_error(\"baldur.ini: No such file or directory\")"},
      {"invalid argument", Invalid_argument("String.sub"), "Invalid_argument(\"String.sub\")"},
      {"unix error", unix_error(EACCES, "opendir", "."), "Unix.Unix_error(1, \"opendir\", \".\")"},
      {"no path", unix_error(EINVAL, "readlink"), "Unix.Unix_error(12, \"readlink\", \"\")"},
      {"errno outside the table", unix_error(ESTALE, "opendir", "."),
       "Unix.Unix_error(_, \"opendir\", \".\")"},
      {"negative integer", Failure("Some_kind", {-7L, 0L}), "Some_kind(-7, 0)"},
      {"raw quote, line feed, backslash", Sys_error("./a\"b\nc\\d"), "Sys_error(\"./a\"b\nc\\d\")"},
      {"bytes kept", Sys_error(std::string("\xE9\0\xFF", 3)),
       std::string("Sys_error(\"\xE9\0\xFF\")", 16)},
      {"255 bytes kept whole", Sys_error(std::string(242, 'a')), sys_error_text(242)},
      {"256th byte dropped", Sys_error(std::string(243, 'a')), sys_error_text(243).substr(0, 255)},
      {"quote and parenthesis dropped", Sys_error(std::string(300, 'a')),
       sys_error_text(300).substr(0, 255)},
      {"cut inside a later argument", unix_error(EACCES, "opendir", "./" + std::string(400, 'd')),
       ("Unix.Unix_error(1, \"opendir\", \"./" + std::string(400, 'd')).substr(0, 255)},
  };
  for (const FormatCase& c : cases) {
    std::string text = format_failure(c.failure);
    EXPECT_EQ(text, c.text) << c.label;
    EXPECT_LE(text.size(), kReportTextMax) << c.label;
  }
}

}  // namespace
}  // namespace modprep
