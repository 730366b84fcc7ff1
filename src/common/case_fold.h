// Byte-wise case folding over the ISO 8859-1 letters.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// Maps one byte to lower case: 0x41-0x5A, 0xC0-0xD6 and 0xD8-0xDE gain 0x20.
constexpr char lower_byte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if ((b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xDE && b != 0xD7))
    return static_cast<char>(b + 0x20);
  return c;
}

/// Maps one byte to upper case: 0x61-0x7A, 0xE0-0xF6 and 0xF8-0xFE lose 0x20.
constexpr char upper_byte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if ((b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xFE && b != 0xF7))
    return static_cast<char>(b - 0x20);
  return c;
}

/// Whether some byte of `s` has a lower case of its own (lower_byte differs).
bool has_capital(std::string_view s);

/// Returns `s` with every byte passed through lower_byte; same length.
std::string lower_case(std::string_view s);

/// Returns `s` with every byte passed through upper_byte; same length.
std::string upper_case(std::string_view s);

}  // namespace modprep
