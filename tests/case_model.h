// The tests' model of how a walk folds a name: read as UTF-8, each character
// that is one of A-Z or U+00C0-U+00DE but U+00D7 gets the character 0x20
// above it; a name that is no UTF-8 gets each byte 0x41-0x5A and 0xC0-0xDE
// but 0xD7 raised by 0x20. Each name of a path is folded on its own.
#pragma once

#include <optional>
#include <string>

namespace modprep_test {

namespace case_model_detail {

inline std::string encode(char32_t c) {
  auto b = [](unsigned v) { return static_cast<char>(v); };
  if (c < 0x80) return std::string(1, b(c));
  if (c < 0x800) return {b(0xC0 | (c >> 6)), b(0x80 | (c & 0x3F))};
  if (c < 0x10000) return {b(0xE0 | (c >> 12)), b(0x80 | ((c >> 6) & 0x3F)), b(0x80 | (c & 0x3F))};
  return {b(0xF0 | (c >> 18)), b(0x80 | ((c >> 12) & 0x3F)), b(0x80 | ((c >> 6) & 0x3F)),
          b(0x80 | (c & 0x3F))};
}

// The characters of `name` when it is UTF-8: each read by its lead byte's
// count of continuation bytes, and taken only if written back it gives the
// same bytes (the shortest form) and is a scalar value.
inline std::optional<std::u32string> characters(const std::string& name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) {
    unsigned lead = static_cast<unsigned char>(name[i]);
    std::size_t more = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 9;
    if (more == 9 || lead >= 0xF8 || i + more >= name.size()) return std::nullopt;
    char32_t c = more ? lead & (0x3F >> more) : lead;
    for (std::size_t k = 1; k <= more; ++k) {
      unsigned next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || encode(c) != name.substr(i, more + 1))
      return std::nullopt;
    out += c;
    i += more + 1;
  }
  return out;
}

inline bool is_capital(char32_t c) {
  return (c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
}

inline bool is_small(char32_t c) {
  return (c >= 0x61 && c <= 0x7A) || (c >= 0xE0 && c <= 0xFE && c != 0xF7);
}

// `name` with each character, or each byte when it is no UTF-8, that
// `pick` takes moved by `shift`.
template <class Pick>
std::string fold(const std::string& name, Pick pick, int shift) {
  std::string out;
  if (auto chars = characters(name)) {
    for (char32_t c : *chars) out += encode(pick(c) ? c + shift : c);
    return out;
  }
  for (char ch : name) {
    unsigned b = static_cast<unsigned char>(ch);
    out += static_cast<char>(pick(b) ? b + shift : b);
  }
  return out;
}

}  // namespace case_model_detail

/// `name` as a walk lowers it.
inline std::string lower_name(const std::string& name) {
  return case_model_detail::fold(name, case_model_detail::is_capital, 0x20);
}

/// `name` raised the other way round.
inline std::string upper_name(const std::string& name) {
  return case_model_detail::fold(name, case_model_detail::is_small, -0x20);
}

/// Whether `name` is UTF-8 as a walk reads it.
inline bool is_utf8_name(const std::string& name) {
  return case_model_detail::characters(name).has_value();
}

/// `path` with each of its names lowered on its own.
inline std::string lower_path(const std::string& path) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t slash = path.find('/', pos);
    out += lower_name(path.substr(pos, slash - pos));
    if (slash == std::string::npos) return out;
    out += '/';
    pos = slash + 1;
  }
}

}  // namespace modprep_test
