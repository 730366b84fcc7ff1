// Case folding of names. In a name that is valid UTF-8 the ASCII letters and
// the ISO 8859-1 letters in their UTF-8 form change, and no other byte; in
// any other name every byte is taken as an ISO 8859-1 letter. Either way a
// name keeps its length.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// Maps one byte to upper case: 0x61-0x7A, 0xE0-0xF6 and 0xF8-0xFE lose 0x20.
constexpr char upper_byte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if ((b >= 0x61 && b <= 0x7A) || (b >= 0xE0 && b <= 0xFE && b != 0xF7))
    return static_cast<char>(b - 0x20);
  return c;
}

/// Whether lower_case() changes `name`.
bool has_capital(std::string_view name);

/// Lowers `name` in place: A-Z, and U+00C0-U+00DE but U+00D7 in valid
/// UTF-8 (C3 80-9E but C3 97 gain 0x20 in their second byte) or else the
/// bytes 0xC0-0xDE but 0xD7.
void lower_case_in_place(std::string& name);

/// Returns `name` passed through lower_case_in_place().
std::string lower_case(std::string_view name);

/// Returns `name` in upper case, the other way round from lower_case().
std::string upper_case(std::string_view name);

/// Returns `s` with every byte passed through upper_byte, whatever it encodes.
std::string upper_case_bytes(std::string_view s);

}  // namespace modprep
