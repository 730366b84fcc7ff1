#include "lowercase/repeated_names.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace modprep {

namespace {

// Marks a slot whose name was found given again.
constexpr std::size_t kGivenAgain = ~(SIZE_MAX >> 1);

// FNV-1a over the name's bytes up to its NUL; sets `len` to its length.
std::uint64_t hash_name(const char* name, std::size_t& len) {
  std::uint64_t h = 14695981039346656037ull;
  const char* p = name;
  for (; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  len = static_cast<std::size_t>(p - name);
  return h;
}

}  // namespace

const std::vector<std::size_t>& RepeatedNames::find(std::string_view names) {
  repeated_.clear();
  std::size_t count = 0;
  for (char c : names) count += c == '\0';
  // Open addressing, at most half full.
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  table_.assign(slots, 0);
  const char* base = names.data();
  bool any = false;
  for (std::size_t pos = 0; pos < names.size();) {
    std::size_t len;
    std::size_t slot = hash_name(base + pos, len) & (slots - 1);
    for (;; slot = (slot + 1) & (slots - 1)) {
      std::size_t held = table_[slot];
      if (held == 0) {
        table_[slot] = pos + 1;
        break;
      }
      std::size_t first = (held & ~kGivenAgain) - 1;
      if (std::strcmp(base + first, base + pos) == 0) {
        // The first time it was given counts too, once.
        if (!(held & kGivenAgain)) repeated_.push_back(first);
        table_[slot] = held | kGivenAgain;
        repeated_.push_back(pos);
        any = true;
        break;
      }
    }
    pos += len + 1;
  }
  if (any) std::sort(repeated_.begin(), repeated_.end());
  return repeated_;
}

}  // namespace modprep
