#include "common/escape.h"

namespace modprep {

namespace {

// The length of the UTF-8 sequence at the start of `s` when it is whole, in
// its shortest form and a printable character (U+00A0 or above, no
// surrogate); else 0. The characters U+0080 to U+009F are controls too.
std::size_t printable_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  std::size_t len;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0xA0, 0x800, 0x10000};
  if (c < kShortest[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

// Appends the byte `byte` as a backslash escape: "\n", or "\ooo".
void append_backslashed(std::string& out, unsigned char byte) {
  if (byte == '\n') {
    out += "\\n";
    return;
  }
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string escape_controls(std::string_view text, ControlForm form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    bool control = byte < 0x20 || byte == 0x7F;
    if (form == ControlForm::kBackslash) {
      if (control)
        append_backslashed(out, byte);
      else
        out += text[i];
      ++i;
    } else if (!control && byte < 0x80) {
      out += text[i++];
    } else if (std::size_t len = byte >= 0x80 ? printable_sequence(text.substr(i)) : 0) {
      out.append(text, i, len);
      i += len;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

}  // namespace modprep
