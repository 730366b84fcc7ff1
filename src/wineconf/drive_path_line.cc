#include "wineconf/drive_path_line.h"

namespace modprep {

namespace {

bool is_delimiter(char c) { return c == '=' || c == ';'; }

}  // namespace

bool is_drive_path_line(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  line.remove_prefix(i);
  return line.size() >= 5 && (line[0] == 'H' || line[0] == 'C') && line[1] == 'D' &&
         line[3] == ':' && line[4] == '=';
}

// Two delimiters in a row make an empty piece between them; a delimiter at
// the start or as the last byte makes none.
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

}  // namespace modprep
