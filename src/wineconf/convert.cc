#include "wineconf/convert.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/case_fold.h"
#include "common/failure.h"

namespace modprep {

namespace {

bool is_delimiter(char c) { return c == '=' || c == ';'; }

// Writes `text` to `out` with every backslash turned into "/".
void write_slashed(OutChannel& out, std::string_view text) {
  char chunk[kStreamBufferSize];
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), sizeof chunk);
    std::replace_copy(text.begin(), text.begin() + n, chunk, '\\', '/');
    out.write(std::string_view(chunk, n));
    text.remove_prefix(n);
  }
}

}  // namespace

bool is_drive_path_line(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  line.remove_prefix(i);
  return line.size() >= 5 && (line[0] == 'H' || line[0] == 'C') && line[1] == 'D' &&
         line[3] == ':' && line[4] == '=';
}

PieceCursor::PieceCursor(std::string_view line)
    : line_(line), pos_(!line.empty() && is_delimiter(line[0]) ? 1 : 0) {}

bool PieceCursor::next(std::string_view& piece) {
  if (pos_ >= line_.size()) return false;
  std::size_t end = pos_;
  while (end < line_.size() && !is_delimiter(line_[end])) ++end;
  piece = line_.substr(pos_, end - pos_);
  pos_ = end + 1;  // past the delimiter, or past the end of the line
  return true;
}

void translate_path(std::string_view piece, const DriveMap& drive_map, OutChannel& out) {
  if (piece.size() < 2) throw Invalid_argument("String.sub");
  const std::string& drive = lookup(drive_map, upper_case(piece.substr(0, 2)));
  out.write("CD1:=");
  write_slashed(out, drive);
  write_slashed(out, piece.substr(2));
  out.write("\n");
  out.flush();
}

void get_wine_cfg() {
  // Built whole first, so that a failure here leaves "linux.ini" untouched.
  const DriveMap drive_map = build_drive_map();
  std::unique_ptr<InChannel> in = open_in("baldur.ini");
  std::unique_ptr<OutChannel> out = open_out("linux.ini");
  for (;;) {
    std::string_view line;
    try {
      line = in->input_line();
    } catch (const End_of_file&) {
      break;
    }
    // A file written on Windows ends its lines with CR LF; the carriage
    // return is no part of the last path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_drive_path_line(line)) continue;
    PieceCursor pieces(line);
    std::string_view piece;
    pieces.next(piece);  // the blanks and the key
    while (pieces.next(piece)) translate_path(piece, drive_map, *out);
  }
  out->close();
  in->close();
}

}  // namespace modprep
