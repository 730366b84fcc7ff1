/*
 * Decodes one UTF-8 character from its lead byte and continuation bytes, and checks a whole string
 * by stepping over such characters until it is empty or one fails.
 */
#include "common/utf8.h"

namespace modprep {

Utf8Char utf8_char(std::string_view s) {
  if (s.empty()) return {};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {.code = lead, .size = 1};
  std::size_t size;
  char32_t code;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  if (s.size() < size) return {};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The bits alone do not rule out an overlong form: E0 9F BF decodes to 0x7FF, below the 0x800
  // that three bytes must reach.
  if (code < kShortest[size] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {.code = code, .size = size};
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t size = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : utf8_char(s).size;
    if (size == 0) return false;
    s.remove_prefix(size);
  }
  return true;
}

}  // namespace modprep
