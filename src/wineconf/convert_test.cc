/*
 * Checks the line conversion in three stages that mirror its flow: which lines count as drive-path
 * lines, how such a line is cut into pieces, and what one piece becomes in the output. Each test
 * walks a table of inputs and expected results, and prints the input when a row fails. The last
 * stage captures real output through a pipe, so bytes written and failures raised are compared
 * together.
 */
#include "wineconf/convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/failure.h"
#include "run/exit.h"

namespace modprep {
namespace {

// A match takes optional spaces or tabs, upper-case HD or CD, exactly one byte of any value, then
// ":=" at once. So "HD::=C:" matches with ":" as that one byte, while "HD:=C:" fails because ":"
// fills the place and "=C" follows.
TEST(Convert, LinePattern) {
  struct Case {
    std::string line;
    bool matches;
  };
  const Case cases[] = {
      {"HD0:=C:\\Games", true},
      {"CD1:=", true},
      {"CD2:=c:\\x;D:\\y", true},
      {"HDX:=C:", true},
      {"CDa:=C:", true},
      {"HD::=C:", true},
      {"HD;:=C:", true},
      {"HD=:=C:", true},
      {"HD\r:=", true},
      {std::string("HD\0:=", 5), true},
      {"HD0:==", true},
      {" HD0:=C:", true},
      {"\t \tCD1:=C:", true},
      {"", false},
      {" \t ", false},
      {"HD0:", false},
      {"HD0", false},
      {"hd0:=C:", false},
      {"Hd0:=C:", false},
      {"cD1:=C:", false},
      {"AD0:=C:", false},
      {"HE0:=C:", false},
      {"xHD0:=C:", false},
      {"\rHD0:=C:", false},
      {"\vHD0:=C:", false},
      {"HD0 :=C:", false},
      {"HD0: =C:", false},
      {"HD00:=C:", false},
      {"HD:=C:", false},
      {"HD0;=C:", false},
      {"HD0=:C:", false},
      {"[Alias]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_drive_path_line(c.line), c.matches) << c.line;
}

// Collects copies of the pieces in order. Both "=" and ";" delimit, so the ":" of ":=" stays at
// the end of the first piece.
std::vector<std::string> pieces_of(std::string_view line) {
  std::vector<std::string> pieces;
  PieceCursor cursor(line);
  std::string_view piece;
  while (cursor.next(piece)) pieces.emplace_back(piece);
  return pieces;
}

TEST(Convert, Splitting) {
  struct Case {
    std::string line;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"HD0:=C:\\a", {"HD0:", "C:\\a"}},
      {"HD0:=", {"HD0:"}},
      {" \tHD0:=C:\\a", {" \tHD0:", "C:\\a"}},
      {"CD1:=C:\\a;D:\\b", {"CD1:", "C:\\a", "D:\\b"}},
      // A last delimiter makes no piece after it; one at the start none before.
      {"CD1:=C:\\a;", {"CD1:", "C:\\a"}},
      {"=C:\\a", {"C:\\a"}},
      {";", {}},
      {"", {}},
      // Two in a row, alike or not, make an empty piece between them.
      {"CD1:=C:\\a;;D:\\b", {"CD1:", "C:\\a", "", "D:\\b"}},
      {"CD1:=C:\\a=;D:\\b", {"CD1:", "C:\\a", "", "D:\\b"}},
      {"CD1:=C:\\a;;", {"CD1:", "C:\\a", ""}},
      {"CD1:==C:", {"CD1:", "", "C:"}},
      {";;C:", {"", "C:"}},
      // An "=" inside a path cuts it.
      {"CD1:=C:\\a=b\\c", {"CD1:", "C:\\a", "b\\c"}},
      {"HD;:=C:\\a", {"HD", ":", "C:\\a"}},
      // The splitting keeps a carriage return like any other byte, which is
      // why the conversion drops the one that ends a CR LF line first.
      {"HD0:=C:\\a\r", {"HD0:", "C:\\a\r"}},
      {"HD0:=C:\\a;\r", {"HD0:", "C:\\a", "\r"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces_of(c.line), c.pieces) << c.line;
}

// Runs translate_path into a pipe; returns what reached the pipe and the
// report text of the failure, if any.
struct Translated {
  std::string written;
  std::string failure;
};

// Each call starts with an empty directory cache, so no listing carries over from one row to the
// next.
Translated translate(std::string_view piece, const DriveMap& drive_map) {
  int fds[2];
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
  EXPECT_EQ(pipe(fds), 0);
  Translated t;
  {
    OutChannel out(fds[1]);
    DirCache dirs;
    try {
      translate_path(piece, drive_map, dirs, out);
    } catch (const Failure& f) {
      t.failure = format_failure(f);
    }
    // The write end must be closed before the loop below, or read() would wait for more instead of
    // returning 0. Nothing is read until now, so the output has to fit in the pipe's buffer.
    out.close();
  }
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) t.written.append(buf, n);
  close(fds[0]);
  return t;
}

// The first two bytes, upper-cased, are the key: "c:\x" looks up "C:", and "CO" fails although
// "COM1" is present. The remainder is joined without a separator, so "D:dir" gives
// "/mnt/cdromdir". The expected spellings assume that the disk holds no differently cased match
// below these drives.
TEST(Convert, TranslatePath) {
  const DriveMap drive_map = {
      {"C:", "/home/u/.wine/dosdevices/../drive_c"},
      {"D:", "/mnt/cdrom"},
      {"E:", "/mnt/odd\\name\\"},
      {"\xC9:", "/mnt/e-acute"},
      {"COM1", "/dev/ttyS0"},
  };
  struct Case {
    std::string piece;
    std::string written;
    std::string failure;
  };
  const Case cases[] = {
      {"C:\\Games\\Install", "CD1:=/home/u/.wine/dosdevices/../drive_c/Games/Install\n", ""},
      {"c:\\x", "CD1:=/home/u/.wine/dosdevices/../drive_c/x\n", ""},
      {"D:\\data", "CD1:=/mnt/cdrom/data\n", ""},
      {"D:", "CD1:=/mnt/cdrom\n", ""},
      {"D:dir", "CD1:=/mnt/cdromdir\n", ""},
      {"D:\\a\r", "CD1:=/mnt/cdrom/a\r\n", ""},
      {"E:x\\y", "CD1:=/mnt/odd/name/x/y\n", ""},
      {"\xE9:\\z", "CD1:=/mnt/e-acute/z\n", ""},
      {"C", "", "Invalid_argument(\"String.sub\")"},
      {"", "", "Invalid_argument(\"String.sub\")"},
      {"X:\\x", "", "Not_found"},
      {" C:\\x", "", "Not_found"},
      {"CO", "", "Not_found"},
  };
  for (const Case& c : cases) {
    Translated t = translate(c.piece, drive_map);
    EXPECT_EQ(t.written, c.written) << c.piece;
    // Success rows expect an empty failure text, and failing rows expect no output at all, not
    // even the "CD1:=" prefix.
    EXPECT_EQ(t.failure, c.failure) << c.piece;
  }
}

}  // namespace
}  // namespace modprep
