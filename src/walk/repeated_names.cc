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

// The bit of a name's hash `h` in a table of `mask` + 1 bits: its high
// half, so that names that share one are not the ones that share a slot of
// the table of names.
std::uint64_t bit_of(std::uint64_t h, std::uint64_t mask) { return (h >> 32 | h << 32) & mask; }

// The hash bits that two or more names of `names` share, of a table of
// four bits a name: a name whose bit no other shares is given once. Only
// the few others need the table of names below, which keeps the memory of
// a large listing's search small.
std::vector<bool> shared_bits(std::string_view names, std::size_t count, std::uint64_t& mask) {
  std::size_t bits = 64;
  while (bits < count * 4) bits *= 2;
  mask = bits - 1;
  std::vector<bool> seen(bits), shared(bits);
  for (std::size_t pos = 0, len = 0; pos < names.size(); pos += len + 1) {
    std::uint64_t bit = bit_of(hash_name(names.data() + pos, len), mask);
    if (seen[bit]) shared[bit] = true;
    seen[bit] = true;
  }
  return shared;
}

// Open addressing over `table`, at most three quarters full, for the names
// of `names` whose bit is in `shared` (`count` of them): each slot holds a
// name's offset + 1, or 0 for none, with its top bit set once the name was
// found given again. The slots are as narrow as the listing allows.
template <typename Slot>
void find_in(std::string_view names, const std::vector<bool>& shared, std::uint64_t mask,
             std::size_t count, std::vector<Slot>& table, std::vector<std::size_t>& repeated) {
  constexpr Slot kGivenAgain = static_cast<Slot>(~(static_cast<Slot>(-1) >> 1));
  std::size_t slots = 16;
  while (slots * 3 < count * 4) slots *= 2;
  table.assign(slots, 0);
  const char* base = names.data();
  for (std::size_t pos = 0, len = 0; pos < names.size(); pos += len + 1) {
    std::uint64_t h = hash_name(base + pos, len);
    if (!shared[bit_of(h, mask)]) continue;
    for (std::size_t slot = h & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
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
  }
}

// How many names of `names` have their bit in `shared`.
std::size_t sharing(std::string_view names, const std::vector<bool>& shared, std::uint64_t mask) {
  std::size_t count = 0;
  for (std::size_t pos = 0, len = 0; pos < names.size(); pos += len + 1)
    count += shared[bit_of(hash_name(names.data() + pos, len), mask)];
  return count;
}

}  // namespace

const std::vector<std::size_t>& RepeatedNames::find(std::string_view names) {
  repeated_.clear();
  std::size_t count = 0;
  for (char c : names) count += c == '\0';
  std::uint64_t mask = 0;
  std::vector<bool> shared = shared_bits(names, count, mask);
  count = sharing(names, shared, mask);
  // The tables of a listing go once its names are found: none is held
  // while the loop over the listing runs.
  if (names.size() < (std::size_t{1} << 31)) {
    std::vector<std::uint32_t> table;
    find_in(names, shared, mask, count, table, repeated_);
  } else {
    std::vector<std::size_t> table;
    find_in(names, shared, mask, count, table, repeated_);
  }
  std::sort(repeated_.begin(), repeated_.end());
  return repeated_;
}

}  // namespace modprep
