// Folds one name, as the walk, the journal and the undo fold every name, and
// checks it against a plain model: the name read as UTF-8 character by
// character (each read by its lead byte and taken only if written back in
// its shortest form it gives the same bytes), then A-Z and U+00C0-U+00DE
// but U+00D7 lowered by character; a name that is no UTF-8 lowered byte by
// byte over ISO 8859-1. The same the other way round for upper_case, and
// has_capital tells exactly when lower_case changes the name.
//
// Input: the name's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/case_fold.h"
#include "common/utf8.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "case fold mismatch: %s\n", what);
  std::abort();
}

std::string encode(char32_t c) {
  auto b = [](unsigned v) { return static_cast<char>(v); };
  if (c < 0x80) return std::string(1, b(c));
  if (c < 0x800) return {b(0xC0 | (c >> 6)), b(0x80 | (c & 0x3F))};
  if (c < 0x10000) return {b(0xE0 | (c >> 12)), b(0x80 | ((c >> 6) & 0x3F)), b(0x80 | (c & 0x3F))};
  return {b(0xF0 | (c >> 18)), b(0x80 | ((c >> 12) & 0x3F)), b(0x80 | ((c >> 6) & 0x3F)),
          b(0x80 | (c & 0x3F))};
}

std::optional<std::u32string> characters(const std::string& name) {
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

// `first` is 0x41 to lower, 0x61 to raise; `latin1` 0xC0 or 0xE0.
std::string model_fold(const std::string& name, char32_t first, char32_t latin1, int shift) {
  auto letter = [&](char32_t c) {
    return (c >= first && c < first + 26) || (c >= latin1 && c < latin1 + 31 && c != latin1 + 0x17);
  };
  std::string out;
  if (auto chars = characters(name)) {
    for (char32_t c : *chars) out += encode(letter(c) ? c + shift : c);
    return out;
  }
  for (char ch : name) {
    char32_t b = static_cast<unsigned char>(ch);
    out += static_cast<char>(letter(b) ? b + shift : b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  std::string lower = modprep::lower_case(name);
  if (lower != model_fold(name, 0x41, 0xC0, 0x20)) fail("lower_case differs from the model");
  if (modprep::upper_case(name) != model_fold(name, 0x61, 0xE0, -0x20))
    fail("upper_case differs from the model");
  if (modprep::has_capital(name) != (lower != name)) fail("has_capital disagrees with lower_case");
  if (modprep::is_utf8(name) != characters(name).has_value())
    fail("is_utf8 differs from the model");
  std::string in_place = name;
  modprep::lower_case_in_place(in_place);
  if (in_place != lower) fail("lower_case_in_place differs from lower_case");
  if (modprep::lower_case(lower) != lower) fail("a lower-case name lowered again changes");
  return 0;
}
