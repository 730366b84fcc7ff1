#include "common/case_fold.h"

#include <cstddef>

#include "common/utf8.h"

namespace modprep {

namespace {

// Which letters a fold changes, and how.
struct Fold {
  unsigned char ascii;   // the first of its 26 ASCII letters: 'A' or 'a'
  unsigned char latin1;  // the first of its 31 ISO 8859-1 bytes: 0xC0 or 0xE0
  char shift;            // what it adds to each of them
};

constexpr Fold kToLower{.ascii = 0x41, .latin1 = 0xC0, .shift = 0x20};
constexpr Fold kToUpper{.ascii = 0x61, .latin1 = 0xE0, .shift = -0x20};

bool is_ascii_letter(unsigned b, Fold fold) { return b - fold.ascii < 26u; }

// The 31 bytes from fold.latin1 on but the sign among them (0xD7 or 0xF7).
bool is_latin1_letter(unsigned b, Fold fold) {
  return b - fold.latin1 < 31u && b - fold.latin1 != 0x17;
}

// Calls `change(i)` for the offset of each byte of `name` that `fold`
// changes, until it returns false. In UTF-8 an ISO 8859-1 letter is 0xC3
// followed by the letter's byte less 0x40, and only that second byte changes.
template <class Change>
void each_letter(std::string_view name, Fold fold, Change change) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const std::size_t n = name.size();
  std::size_t i = 0;
  for (; i < n && s[i] < 0x80; ++i)
    if (is_ascii_letter(s[i], fold) && !change(i)) return;
  if (i == n) return;
  // What came before was ASCII, so the rest tells whether the name is UTF-8.
  bool utf8 = is_utf8(name.substr(i));
  for (; i < n; ++i) {
    if (s[i] < 0x80) {
      if (is_ascii_letter(s[i], fold) && !change(i)) return;
    } else if (!utf8) {
      if (is_latin1_letter(s[i], fold) && !change(i)) return;
    } else if (s[i] == 0xC3 && is_latin1_letter(s[i + 1] + 0x40u, fold)) {
      if (!change(++i)) return;
    }
  }
}

void fold_in_place(std::string& name, Fold fold) {
  // Most names are ASCII alone: their letters change with no branch on each.
  char* bytes = name.data();
  std::size_t i = 0, n = name.size();
  for (; i < n && static_cast<unsigned char>(bytes[i]) < 0x80; ++i)
    bytes[i] = static_cast<char>(bytes[i] + (is_ascii_letter(bytes[i], fold) ? fold.shift : 0));
  if (i == n) return;
  char* rest = bytes + i;
  each_letter(std::string_view(rest, n - i), fold, [rest, fold](std::size_t k) {
    rest[k] = static_cast<char>(rest[k] + fold.shift);
    return true;
  });
}

}  // namespace

bool has_capital(std::string_view name) {
  bool found = false;
  each_letter(name, kToLower, [&](std::size_t) {
    found = true;
    return false;  // one is enough
  });
  return found;
}

void lower_case_in_place(std::string& name) { fold_in_place(name, kToLower); }

std::string lower_case(std::string_view name) {
  std::string r(name);
  fold_in_place(r, kToLower);
  return r;
}

std::string upper_case(std::string_view name) {
  std::string r(name);
  fold_in_place(r, kToUpper);
  return r;
}

std::string upper_case_bytes(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = upper_byte(c);
  return r;
}

}  // namespace modprep
