#include "walk/shared_lower.h"

#include <algorithm>
#include <cstdint>

#include "common/case_fold.h"

namespace modprep {

namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a over the lower-case form of the name at `name`, up to its NUL, as
// lower_case_in_place() makes it; sets `len` to its length. An ASCII name
// is lowered byte by byte on the way; any other is lowered whole in
// `lowered`, since whether it is UTF-8 decides its letters.
std::uint64_t hash_lowered(const char* name, std::size_t& len, std::string& lowered) {
  std::uint64_t h = kFnvBasis;
  const char* p = name;
  for (; *p != '\0' && static_cast<unsigned char>(*p) < 0x80; ++p) {
    unsigned b = static_cast<unsigned char>(*p);
    h = (h ^ (b - 'A' < 26u ? b + 0x20u : b)) * kFnvPrime;
  }
  if (*p == '\0') {
    len = static_cast<std::size_t>(p - name);
    return h;
  }
  lowered.assign(name);
  len = lowered.size();
  lower_case_in_place(lowered);
  h = kFnvBasis;
  for (char c : lowered) h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return h;
}

// The bit of a hash `h` in a table of `mask` + 1 bits: its high half.
std::uint64_t bit_of(std::uint64_t h, std::uint64_t mask) { return (h >> 32 | h << 32) & mask; }

// A name that may share its lower-case form: its hash, place and offset.
struct Candidate {
  std::uint64_t hash;
  std::size_t index;
  std::size_t pos;
};

// The names of `names` whose hash's bit, in a table of four bits a name,
// another name's hash shares: every name whose lower-case form another
// shares is among them, and few others.
std::vector<Candidate> candidates(std::string_view names) {
  std::size_t count = 0;
  for (char c : names) count += c == '\0';
  std::size_t bits = 64;
  while (bits < count * 4) bits *= 2;
  std::uint64_t mask = bits - 1;
  std::vector<bool> seen(bits), shared(bits);
  std::string lowered;
  for (std::size_t pos = 0, len = 0; pos < names.size(); pos += len + 1) {
    std::uint64_t bit = bit_of(hash_lowered(names.data() + pos, len, lowered), mask);
    if (seen[bit]) shared[bit] = true;
    seen[bit] = true;
  }
  std::vector<Candidate> found;
  for (std::size_t pos = 0, len = 0, index = 0; pos < names.size(); pos += len + 1, ++index) {
    std::uint64_t h = hash_lowered(names.data() + pos, len, lowered);
    if (shared[bit_of(h, mask)]) found.push_back({.hash = h, .index = index, .pos = pos});
  }
  return found;
}

// Appends to `shared` the place of each name of found[first, end), names
// of one hash, whose lower-case form another of them has.
void mark_shared(std::string_view names, const std::vector<Candidate>& found, std::size_t first,
                 std::size_t end, std::vector<std::size_t>& shared) {
  for (std::size_t i = first; i < end; ++i) {
    std::string lower = lower_case(names.data() + found[i].pos);
    for (std::size_t j = first; j < end; ++j) {
      if (j != i && lower_case(names.data() + found[j].pos) == lower) {
        shared.push_back(found[i].index);
        break;
      }
    }
  }
}

}  // namespace

const std::vector<std::size_t>& SharedLowerNames::find(std::string_view names) {
  shared_.clear();
  // The tables of a listing go once its names are found.
  std::vector<Candidate> found = candidates(names);
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.hash < b.hash; });
  for (std::size_t first = 0; first < found.size();) {
    std::size_t end = first + 1;
    while (end < found.size() && found[end].hash == found[first].hash) ++end;
    if (end - first > 1) mark_shared(names, found, first, end, shared_);
    first = end;
  }
  std::sort(shared_.begin(), shared_.end());
  return shared_;
}

}  // namespace modprep
