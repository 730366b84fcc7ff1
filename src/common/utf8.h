// The one reading of UTF-8: which byte sequences are whole characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace modprep {

/// A character read from UTF-8: its code point and the bytes it takes.
struct Utf8Char {
  char32_t code = 0;
  std::size_t size = 0;  // 0: no whole character
};

/// The character at the start of `s`: whole, in its shortest form, neither a
/// surrogate nor above U+10FFFF. Its size is 0 when there is none.
Utf8Char utf8_char(std::string_view s);

/// Whether `s` is made of whole characters alone, as utf8_char() reads them.
bool is_utf8(std::string_view s);

}  // namespace modprep
