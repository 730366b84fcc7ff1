// Writing YAML back in the fuzz targets of the YAML readers.
#pragma once

#include <string>

/// A YAML double-quoted scalar of `s`, every byte but printable ASCII
/// escaped as \xHH.
inline std::string yaml_quoted(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      q += static_cast<char>(c);
    } else {
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 15];
    }
  }
  return q + "\"";
}
