#include "journal/journal.h"

#include <sys/stat.h>

#include <charconv>

#include "common/case_fold.h"

namespace modprep {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_number(std::string& out, std::uint64_t n) {
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_id(std::string& out, const EntryId& id) {
  append_number(out, id.dev);
  out += ' ';
  append_number(out, id.ino);
  out += ' ';
}

}  // namespace

char kind_letter(std::uint32_t kind) {
  switch (kind) {
    case S_IFREG:
      return 'f';
    case S_IFDIR:
      return 'd';
    case S_IFLNK:
      return 'l';
    case S_IFIFO:
      return 'p';
    case S_IFSOCK:
      return 's';
    case S_IFCHR:
      return 'c';
    case S_IFBLK:
      return 'b';
  }
  return '?';
}

void append_time(std::string& out, const std::optional<FileTime>& t) {
  if (!t || t->sec < 0 || t->nsec < 0 || t->nsec > 999'999'999) {
    out += '-';
    return;
  }
  append_number(out, static_cast<std::uint64_t>(t->sec));
  char digits[9];
  char* end = std::to_chars(digits, digits + sizeof digits, t->nsec).ptr;
  out += '.';
  out.append(sizeof digits - static_cast<std::size_t>(end - digits), '0').append(digits, end);
}

void append_field(std::string& out, std::string_view bytes) {
  // Most names need no escape: the bytes between escapes go in at once.
  std::size_t from = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!needs_escape(bytes[i])) continue;
    auto byte = static_cast<unsigned char>(bytes[i]);
    const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    out.append(bytes.substr(from, i - from)).append(escape, sizeof escape);
    from = i + 1;
  }
  out.append(bytes.substr(from));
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

std::string journal_header(std::string_view cwd, const EntryId& id, std::int64_t seconds) {
  std::string out(kJournalFirstLine);
  out += "cwd ";
  append_id(out, id);
  append_time(out, id.born);
  out += ' ';
  append_field(out, cwd);
  out += "\nstart ";
  append_number(out, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
  out += '\n';
  return out;
}

void append_dir_record(std::string& out, const EntryId& id, JournalWay way, std::string_view path) {
  out += "dir ";
  append_id(out, id);
  append_time(out, id.born);
  out += ' ';
  out += static_cast<char>(way);
  out += ' ';
  append_field(out, path);
  out += '\n';
}

void append_move_record(std::string& out, const EntryId& id, std::string_view old_name) {
  out += "move ";
  append_id(out, id);
  out += kind_letter(id.kind);
  out += ' ';
  append_time(out, id.born);
  out += ' ';
  append_time(out, id.modified);
  out += ' ';
  append_field(out, old_name);
  out += ' ';
  append_field(out, lower_case(old_name));
  out += '\n';
}

void append_end_record(std::string& out, const FileTime& t) {
  out += "end ";
  append_time(out, t);
  out += '\n';
}

bool journal_name_ok(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace modprep
