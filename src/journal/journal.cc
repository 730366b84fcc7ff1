#include "journal/journal.h"

#include <array>
#include <charconv>
#include <cstring>

#include "common/case_fold.h"

namespace modprep {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes the digits of `n` at `to`; returns the end of what it wrote.
char* write_number(char* to, std::uint64_t n) {
  char* end = to + 1;
  for (std::uint64_t rest = n; rest >= 10; rest /= 10) ++end;
  char* digit = end;
  do *--digit = static_cast<char>('0' + n % 10);
  while ((n /= 10) != 0);
  return end;
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[20];
  out.append(buf, write_number(buf, n));
}

// A move record but its names: "move ", the inode's at most 20 digits, and
// the space and the line feed after each name.
constexpr std::size_t kMoveRecordRoom = 5 + 20 + 1 + 2;

// needs_escape() and lower_byte() of every byte, for the records' loop.
constexpr std::array<bool, 256> kByteNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = needs_escape(static_cast<char>(b));
  return table;
}();
constexpr std::array<char, 256> kLowerByte = [] {
  std::array<char, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = lower_byte(static_cast<char>(b));
  return table;
}();

}  // namespace

void append_field(std::string& out, std::string_view bytes) {
  // Most names need no escape: the bytes between escapes go in at once.
  const char* from = bytes.data();
  const char* end = from + bytes.size();
  for (const char* c = from; c != end; ++c) {
    if (!needs_escape(*c)) continue;
    auto byte = static_cast<unsigned char>(*c);
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    out.append(from, c).append(escape, sizeof escape);
    from = c + 1;
  }
  out.append(from, end);
}

std::optional<std::string> unescape_field(std::string_view field) {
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
    i += 3;
  }
  return bytes;
}

std::string journal_header(std::string_view cwd, std::uint64_t dev, std::uint64_t ino,
                           std::int64_t seconds) {
  std::string out(kJournalFirstLine);
  out += "cwd ";
  append_number(out, dev);
  out += ' ';
  append_number(out, ino);
  out += ' ';
  append_field(out, cwd);
  out += "\nstart ";
  append_number(out, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
  out += '\n';
  return out;
}

void append_dir_record(std::string& out, std::uint64_t dev, JournalWay way, std::string_view path) {
  out += "dir ";
  append_number(out, dev);
  out += ' ';
  out += static_cast<char>(way);
  out += ' ';
  append_field(out, path);
  out += '\n';
}

void append_move_record(std::string& out, std::uint64_t ino, std::string_view old_name) {
  // Written in place through one pointer, the names in one pass: the walk
  // writes a record for every entry.
  std::size_t at = out.size(), n = old_name.size();
  out.resize(at + kMoveRecordRoom + 2 * n);
  char* to = out.data() + at;
  std::memcpy(to, "move ", 5);
  to = write_number(to + 5, ino);
  *to++ = ' ';
  char* lower = to + n + 1;
  bool escapes = false;
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<unsigned char>(old_name[i]);
    escapes |= kByteNeedsEscape[byte];
    to[i] = static_cast<char>(byte);
    lower[i] = kLowerByte[byte];
  }
  if (!escapes) {
    to[n] = ' ';
    lower[n] = '\n';
    out.resize(static_cast<std::size_t>(lower + n + 1 - out.data()));
    return;
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  append_field(out, old_name);
  out += ' ';
  append_field(out, lower_case(old_name));
  out += '\n';
}

bool journal_name_ok(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}


}  // namespace modprep
