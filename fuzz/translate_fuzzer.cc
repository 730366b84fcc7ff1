// Matches, splits and translates one "baldur.ini" line against a small drive
// map, and checks the result against a plain model of the rules: the same
// match, the same pieces, the same "CD1:=" lines in "linux.ini", and a
// failure only where the model fails, of the same kind.
//
// Input: the line, up to its first line feed (a line never holds one).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "common/stream.h"
#include "wineconf/convert.h"
#include "wineconf/disk_case.h"
#include "wineconf/drive_map.h"

namespace {

using modprep::DriveMap;

// Keys as build_drive_map makes them from entry names: upper-cased, of any
// length; only two-byte keys can ever be found. Every drive lies below
// /dev/null, which is never a directory: a lookup below it, ".." included,
// finds nothing, wherever the fuzzer runs. A drive relative to the working
// directory, or the empty one, would reach any directory through "..".
const DriveMap kDriveMap = {
    {"C:", "/dev/null/.wine/dosdevices/../drive_c"},
    {"D:", "/dev/null/cd\\rom"},
    {"E:", "/dev/null/"},
    {" C", "/dev/null/blank"},
    {"\xC9:", "/dev/null/latin1"},
    {"X", "/dev/null/one-byte-key"},
    {"ABC", "/dev/null/three-byte-key"},
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "translate mismatch: %s\n", what);
  std::abort();
}

bool model_match(std::string_view l) {
  std::size_t i = 0;
  while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
  return l.size() - i >= 5 && (l[i] == 'H' || l[i] == 'C') && l[i + 1] == 'D' &&
         l[i + 3] == ':' && l[i + 4] == '=';
}

bool is_delim(char c) { return c == '=' || c == ';'; }

std::vector<std::string_view> model_split(std::string_view l) {
  std::vector<std::string_view> pieces;
  std::size_t pos = !l.empty() && is_delim(l[0]) ? 1 : 0;
  while (pos < l.size()) {
    std::size_t end = pos;
    while (end < l.size() && !is_delim(l[end])) ++end;
    pieces.push_back(l.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

char model_upper(char c) {
  unsigned b = static_cast<unsigned char>(c);
  bool lower = (b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xF6) || (b >= 0xF8 && b <= 0xFE);
  return lower ? static_cast<char>(b - 0x20) : c;
}

enum class Outcome { kDone, kStringSub, kNotFound };

// The "linux.ini" bytes for `pieces`, and how the translation ends.
Outcome model_translate(const std::vector<std::string_view>& pieces, std::string& out) {
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    if (p.size() < 2) return Outcome::kStringSub;
    std::string key{model_upper(p[0]), model_upper(p[1])};
    auto it = kDriveMap.find(key);
    if (it == kDriveMap.end()) return Outcome::kNotFound;
    std::string text = it->second + std::string(p.substr(2));
    for (char& c : text)
      if (c == '\\') c = '/';
    out += "CD1:=" + text + "\n";
  }
  return Outcome::kDone;
}

std::string read_back(int fd) {
  std::string s;
  char buf[65536];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
    s.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return s;
}

// The lines written must each be "CD1:=", a path without backslashes, and a
// line feed.
void check_lines(std::string_view written) {
  while (!written.empty()) {
    std::size_t lf = written.find('\n');
    if (lf == std::string_view::npos) fail("a line without its line feed");
    std::string_view line = written.substr(0, lf);
    if (line.substr(0, 5) != "CD1:=") fail("a line that does not begin CD1:=");
    if (line.find('\\') != std::string_view::npos) fail("a backslash in a written line");
    written.remove_prefix(lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = memfd_create("linux.ini", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));

  if (modprep::is_drive_path_line(line) != model_match(line)) fail("is_drive_path_line");

  std::vector<std::string_view> expected_pieces = model_split(line);
  std::vector<std::string_view> pieces;
  modprep::PieceCursor cursor(line);
  for (std::string_view p; cursor.next(p);) pieces.push_back(p);
  if (pieces != expected_pieces) fail("pieces");

  // Every line is translated as though it matched, for the sake of coverage;
  // the first piece, the key, is dropped as for a drive-path line.
  std::string expected;
  Outcome outcome = model_translate(pieces, expected);
  Outcome got = Outcome::kDone;
  {
    modprep::OutChannel out(fd);
    // The drives lead nowhere on disk, so every path is written as converted.
    modprep::DirCache dirs;
    try {
      for (std::size_t i = 1; i < pieces.size(); ++i)
        modprep::translate_path(pieces[i], kDriveMap, dirs, out);
    } catch (const modprep::Invalid_argument& e) {
      if (e.args().size() != 1 || std::get<std::string>(e.args()[0]) != "String.sub")
        fail("Invalid_argument with another argument");
      got = Outcome::kStringSub;
    } catch (const modprep::Not_found&) {
      got = Outcome::kNotFound;
    }
    // Any other failure escapes and crashes the run.
  }
  if (got != outcome) fail("how the translation ended");
  std::string written = read_back(fd);
  check_lines(written);
  if (written != expected) fail("linux.ini bytes");
  return 0;
}
