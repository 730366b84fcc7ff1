// The conversion of "baldur.ini" drive-path lines into "linux.ini".
#pragma once

#include <cstddef>
#include <string_view>

#include "common/stream.h"
#include "wineconf/drive_map.h"

namespace modprep {

/// The conversion question, written before its first prompt.
inline constexpr std::string_view kConvertQuestion =
    "Do you want to generate linux.ini from baldur.ini?\n"
    "(needed once per installation)\n";

/// True when `line` begins with the pattern [ \t]*[HC]D.:= .
bool is_drive_path_line(std::string_view line);

/// Cuts a line into pieces at every "=" and ";". A delimiter at the start or
/// as the last byte makes no empty piece; two in a row make one between them.
class PieceCursor {
 public:
  explicit PieceCursor(std::string_view line);
  /// Sets `piece` to the next piece and returns true, or returns false.
  bool next(std::string_view& piece);

 private:
  std::string_view line_;
  std::size_t pos_;
};

/// Writes "CD1:=", the drive's path joined to `piece` from its third byte on
/// (every backslash made "/"), and a line feed to `out`, then flushes it.
/// Throws Invalid_argument "String.sub" for a piece under two bytes and
/// Not_found when the upper-cased drive key is not mapped.
void translate_path(std::string_view piece, const DriveMap& drive_map, OutChannel& out);

/// The conversion question's action: builds the drive map, then writes a
/// "CD1:=" line to "linux.ini" for every path on the drive-path lines of
/// "baldur.ini". Every failure but the end of "baldur.ini" passes out;
/// Sys_error "linux.ini: Same file as baldur.ini" when the one is the other,
/// before anything is emptied, and "baldur.ini: Is a FIFO" (or "Is a
/// socket", or the same for "linux.ini") rather than a wait for ever.
void get_wine_cfg();

}  // namespace modprep
