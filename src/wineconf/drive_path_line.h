// The drive-path lines of baldur.ini, and the pieces each is cut into.
#pragma once

#include <cstddef>
#include <string_view>

namespace modprep {

/// True when `line` begins with the pattern [ \t]*[HC]D.:= .
bool is_drive_path_line(std::string_view line);

/// Cuts a line into pieces at every "=" and ";", with no empty piece at either end.
class PieceCursor {
 public:
  /// A cursor at the first piece of `line`.
  explicit PieceCursor(std::string_view line);
  /// Sets `piece` to the next piece and returns true, or returns false.
  bool next(std::string_view& piece);

 private:
  std::string_view line_;
  std::size_t pos_;
};

}  // namespace modprep
