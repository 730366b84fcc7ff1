#include "walk/repeated_names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace modprep {

namespace {

// FNV-1a over the name's bytes up to its NUL; sets `len` to its length.
std::uint64_t hash_name(const char* name, std::size_t& len) {
  std::uint64_t h = 14695981039346656037ull;
  const char* p = name;
  for (; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  len = static_cast<std::size_t>(p - name);
  return h;
}

// Open addressing over `table`, at most three quarters full: each slot holds
// a name's offset + 1, or 0 for none, with its top bit set once the name was
// found given again. The slots are as narrow as the listing allows, since
// the largest directory's table sets the walk's peak memory.
template <typename Slot>
void find_in(std::string_view names, std::size_t count, std::vector<Slot>& table,
             std::vector<std::size_t>& repeated) {
  constexpr Slot kGivenAgain = static_cast<Slot>(~(static_cast<Slot>(-1) >> 1));
  std::size_t slots = 16;
  while (slots * 3 < count * 4) slots *= 2;
  table.assign(slots, 0);
  const char* base = names.data();
  for (std::size_t pos = 0; pos < names.size();) {
    std::size_t len;
    std::size_t slot = hash_name(base + pos, len) & (slots - 1);
    for (;; slot = (slot + 1) & (slots - 1)) {
      Slot held = table[slot];
      if (held == 0) {
        table[slot] = static_cast<Slot>(pos + 1);
        break;
      }
      std::size_t first = static_cast<std::size_t>(held & ~kGivenAgain) - 1;
      if (std::strcmp(base + first, base + pos) == 0) {
        // The first time it was given counts too, once.
        if (!(held & kGivenAgain)) repeated.push_back(first);
        table[slot] = held | kGivenAgain;
        repeated.push_back(pos);
        break;
      }
    }
    pos += len + 1;
  }
}

}  // namespace

const std::vector<std::size_t>& RepeatedNames::find(std::string_view names) {
  repeated_.clear();
  std::size_t count = 0;
  for (char c : names) count += c == '\0';
  if (names.size() < (std::size_t{1} << 31))
    find_in(names, count, table_, repeated_);
  else
    find_in(names, count, wide_table_, repeated_);
  std::sort(repeated_.begin(), repeated_.end());
  return repeated_;
}

}  // namespace modprep
