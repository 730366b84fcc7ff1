#include "common/escape.h"

#include "common/utf8.h"

namespace modprep {

namespace {

// The length of the UTF-8 character at the start of `s` when it is a
// printable one (U+00A0 or above); else 0. The characters U+0080 to U+009F
// are controls too.
std::size_t printable_sequence(std::string_view s) {
  Utf8Char c = utf8_char(s);
  return c.code >= 0xA0 ? c.size : 0;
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
