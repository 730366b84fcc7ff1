/*
 * Turns values into the fields of a line and back. The readers refuse any spelling that the
 * matching writer would not produce, so a value read and appended again gives the same bytes. A
 * line goes through split_fields() first, and each reader then takes one of the views it made. No
 * state is kept between calls, and a failed read is told by an empty optional or by false.
 */
#include "journal/journal_fields.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>

#include "common/tmp_name.h"

namespace modprep {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits give -1, as append_escaped() writes lower-case ones: \xC9 is refused where
// \xc9 is read.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parallel to kKindLetters: the letter at an index stands for the kind at that index, so a new
// kind must go into both at the same place.
constexpr std::uint32_t kKinds[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK};
constexpr char kKindLetters[] = "fdlpscb";

}  // namespace

// The views point into the bytes of `line`, which must outlive them. An empty line gives one empty
// field, and a space at the end gives an empty last one.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  for (std::size_t pos = 0;;) {
    std::size_t space = line.find(' ', pos);
    fields.push_back(line.substr(pos, space == std::string_view::npos ? space : space - pos));
    if (space == std::string_view::npos) return;
    pos = space + 1;
  }
}

void append_number(std::string& out, std::uint64_t n) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so to_chars() has room.
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::optional<std::uint64_t> read_number(std::string_view field) {
  if (field.empty() || field.size() > 20 || (field.size() > 1 && field[0] == '0')) return {};
  for (char c : field)
    if (c < '0' || c > '9') return {};
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  // With digits alone let through, overflow is what can still fail here: 99999999999999999999
  // passes the length test but does not fit.
  if (ec != std::errc() || end != field.data() + field.size()) return {};
  return n;
}

std::optional<std::int64_t> read_seconds(std::string_view field) {
  std::optional<std::uint64_t> n = read_number(field);
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
  return static_cast<std::int64_t>(*n);
}

void append_time(std::string& out, const std::optional<FileTime>& t) {
  // The upper bound on nanoseconds also keeps to_chars() below within its nine digits.
  if (!t || t->sec < 0 || t->nsec < 0 || t->nsec > 999'999'999) {
    out += '-';
    return;
  }
  append_number(out, static_cast<std::uint64_t>(t->sec));
  char digits[9];
  char* end = std::to_chars(digits, digits + sizeof digits, t->nsec).ptr;
  out += '.';
  // Zeros pad on the left: 5 ns is one digit, so eight zeros go first and 7 s gives 7.000000005.
  out.append(sizeof digits - static_cast<std::size_t>(end - digits), '0').append(digits, end);
}

bool read_time(std::string_view field, std::optional<FileTime>& t) {
  t.reset();
  if (field == "-") return true;
  std::size_t dot = field.find('.');
  if (dot == std::string_view::npos || field.size() - dot - 1 != 9) return false;
  std::optional<std::int64_t> sec = read_seconds(field.substr(0, dot));
  std::int64_t nsec = 0;
  for (char c : field.substr(dot + 1)) {
    if (c < '0' || c > '9') return false;
    nsec = nsec * 10 + (c - '0');
  }
  if (!sec) return false;
  t = FileTime{*sec, nsec};
  return true;
}

char kind_letter(std::uint32_t kind) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == kind) return kKindLetters[i];
  return '?';
}

bool read_kind(std::string_view field, std::uint32_t& kind) {
  if (field.size() != 1) return false;
  if (field[0] == '?') {
    kind = 0;
    return true;
  }
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKindLetters[i] == field[0]) {
      kind = kKinds[i];
      return true;
    }
  return false;
}

void append_escaped(std::string& out, std::string_view bytes) {
  // Most names need no escape: the bytes between escapes go in at once.
  std::size_t from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!needs_escape(bytes[i])) continue;
    // A char may be signed, and a negative one would index outside kHex. The byte 0xe9 gives 14
    // and 9, so \xe9.
    auto byte = static_cast<unsigned char>(bytes[i]);
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    out.append(bytes.substr(from, i - from)).append(escape, sizeof escape);
    from = i + 1;
  }
  out.append(bytes.substr(from));
}

std::optional<std::string> read_escaped(std::string_view field) {
  std::string bytes;
  bytes.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c != '\\') {
      if (needs_escape(c)) return {};
      bytes += c;
      continue;
    }
    if (field.size() - i < 4 || field[i + 1] != 'x') return {};
    int high = hex_value(field[i + 2]), low = hex_value(field[i + 3]);
    if (high < 0 || low < 0) return {};
    char byte = static_cast<char>(high * 16 + low);
    // Each byte has one spelling, so that a journal reads back as written.
    if (!needs_escape(byte)) return {};
    bytes += byte;
    // Three here and one by the loop pass the four characters of the escape.
    i += 3;
  }
  return bytes;
}

bool name_field_ok(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != kTmpName &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool dir_field_ok(std::string_view path) {
  if (path == ".") return true;
  if (path.substr(0, 2) != "./" || path.size() == 2) return false;
  // With <=, a slash at the end is caught: in "./a/" `pos` reaches 4, the size, and the empty name
  // there is refused.
  for (std::size_t pos = 2; pos <= path.size();) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (!name_field_ok(path.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

bool read_mode(std::string_view field, std::uint32_t& mode) {
  if (field.size() != 4) return false;
  mode = 0;
  for (char c : field) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  return true;
}

}  // namespace modprep
