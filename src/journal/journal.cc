#include "journal/journal.h"

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "common/case_fold.h"

namespace modprep {

namespace {

constexpr char kHex[] = "0123456789abcdef";

constexpr bool needs_escape(char c) {
  // Outside '!'..'~' (0x21-0x7E), or the backslash.
  return static_cast<unsigned char>(c - 0x21) > 0x7E - 0x21 || c == '\\';
}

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

// A decimal number of at most 19 digits, with no sign and no leading zero.
template <typename Int>
std::optional<Int> number(std::string_view field) {
  if (field.empty() || field.size() > 19 || (field.size() > 1 && field[0] == '0')) return {};
  for (char c : field)
    if (c < '0' || c > '9') return {};
  Int n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size()) return {};
  return n;
}

// Splits `line` at single spaces into exactly `count` fields.
bool split(std::string_view line, std::size_t count, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t space = line.find(' ', pos);
    fields.push_back(line.substr(pos, space == std::string_view::npos ? space : space - pos));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return fields.size() == count;
}

// "." or "./" followed by names that journal_name_ok() takes.
bool dir_path_ok(std::string_view path) {
  if (path == ".") return true;
  if (path.substr(0, 2) != "./" || path.size() == 2) return false;
  std::size_t pos = 2;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (!journal_name_ok(path.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

bool way_ok(std::string_view field, JournalWay& way) {
  if (field.size() != 1) return false;
  switch (field[0]) {
    case '?':
    case 'f':
    case 'l':
    case 'p':
      way = static_cast<JournalWay>(field[0]);
      return true;
  }
  return false;
}

// The fields of each record, into `record`; false when one is not as the
// writer writes it.
bool cwd_record(std::string_view line, std::vector<std::string_view>& f, JournalRecord& record) {
  if (!split(line, 4, f)) return false;
  auto dev = number<std::uint64_t>(f[1]), ino = number<std::uint64_t>(f[2]);
  auto path = unescape_field(f[3]);
  if (!dev || !ino || !path || path->empty() || (*path)[0] != '/' ||
      path->find('\0') != std::string::npos)
    return false;
  record.dev = *dev;
  record.ino = *ino;
  record.path = std::move(*path);
  return true;
}

// A start or undone record: its time.
bool start_record(std::string_view line, std::vector<std::string_view>& f, JournalRecord& record) {
  auto seconds = split(line, 2, f) ? number<std::int64_t>(f[1]) : std::nullopt;
  if (!seconds) return false;
  record.seconds = *seconds;
  return true;
}

bool dir_record(std::string_view line, std::vector<std::string_view>& f, JournalRecord& record) {
  auto dev = split(line, 4, f) ? number<std::uint64_t>(f[1]) : std::nullopt;
  if (!dev || !way_ok(f[2], record.way)) return false;
  auto path = unescape_field(f[3]);
  if (!path || !dir_path_ok(*path)) return false;
  record.dev = *dev;
  record.path = std::move(*path);
  return true;
}

bool move_record(std::string_view line, std::vector<std::string_view>& f, JournalRecord& record) {
  auto ino = split(line, 4, f) ? number<std::uint64_t>(f[1]) : std::nullopt;
  if (!ino) return false;
  auto old_name = unescape_field(f[2]);
  auto lower_name = old_name ? unescape_field(f[3]) : std::nullopt;
  if (!lower_name || !journal_name_ok(*old_name) || *lower_name != lower_case(*old_name))
    return false;
  record.ino = *ino;
  record.old_name = std::move(*old_name);
  record.lower_name = std::move(*lower_name);
  return true;
}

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

bool JournalLines::read_move_again(std::string_view line, JournalRecord& record) {
  record.kind = JournalRecord::Kind::kMove;
  return line.substr(0, 5) == "move " && move_record(line, fields_, record);
}

bool JournalLines::fail(std::string_view what, std::string& error) const {
  error = "line " + std::to_string(line_no_) + ": " + std::string(what);
  return false;
}

bool JournalLines::read(std::string_view line, JournalRecord& record, std::string& error) {
  ++line_no_;
  if (line_no_ == 1) {
    record.kind = JournalRecord::Kind::kVersion;
    if (line != kJournalFirstLine.substr(0, kJournalFirstLine.size() - 1))
      return fail("not a journal of this version", error);
    return true;
  }
  std::string_view kind = line.substr(0, line.find(' '));
  if (!have_cwd_ && kind != "cwd") return fail("the working directory should come first", error);
  if (!read_record(line, record, error)) return false;
  using Kind = JournalRecord::Kind;
  // Each of the header's records once.
  if (record.kind == Kind::kCwd) {
    if (have_cwd_) return fail("a bad cwd record", error);
    have_cwd_ = true;
  } else if (record.kind == Kind::kStart) {
    if (have_start_) return fail("a bad start record", error);
    have_start_ = true;
  } else if (record.kind == Kind::kDir) {
    in_dir_ = true;
  } else if (record.kind == Kind::kMove && !in_dir_) {
    return fail("a bad move record", error);
  }
  return true;
}

// Reads one record's fields, each as append_field() and the writer's
// functions above write it.
bool JournalLines::read_record(std::string_view line, JournalRecord& record, std::string& error) {
  using Kind = JournalRecord::Kind;
  std::string_view kind = line.substr(0, line.find(' '));
  std::vector<std::string_view>& f = fields_;
  if (kind == "cwd") {
    record.kind = Kind::kCwd;
    return cwd_record(line, f, record) || fail("a bad cwd record", error);
  }
  if (kind == "start") {
    record.kind = Kind::kStart;
    return start_record(line, f, record) || fail("a bad start record", error);
  }
  if (kind == "dir") {
    record.kind = Kind::kDir;
    return dir_record(line, f, record) || fail("a bad dir record", error);
  }
  if (kind == "move") {
    record.kind = Kind::kMove;
    return move_record(line, f, record) || fail("a bad move record", error);
  }
  if (line == "end") {
    record.kind = Kind::kEnd;
    return true;
  }
  if (kind == "undone") {
    record.kind = Kind::kUndone;
    return start_record(line, f, record) || fail("a bad undone record", error);
  }
  return fail("an unknown record", error);
}

bool JournalLines::finish(bool cut_short, std::string& error) {
  if (line_no_ == 0) {
    line_no_ = 1;
    return fail("not a journal of this version", error);
  }
  if (have_cwd_ && have_start_) return true;
  // The line after the last one read, whole or not.
  line_no_ += cut_short ? 2 : 1;
  return fail("the header is cut short", error);
}

bool note_walk_record(JournalWalk& walk, JournalRecord& record) {
  using Kind = JournalRecord::Kind;
  switch (record.kind) {
    case Kind::kVersion:
      return true;
    case Kind::kCwd:
      walk.cwd_dev = record.dev;
      walk.cwd_ino = record.ino;
      walk.cwd = std::move(record.path);
      return true;
    case Kind::kStart:
      walk.start = record.seconds;
      return true;
    case Kind::kEnd:
      walk.ended = true;
      return true;
    case Kind::kUndone:
      walk.undone = true;
      return true;
    case Kind::kDir:
    case Kind::kMove:
      break;
  }
  return false;
}

namespace {

// Where each directory and each of its entries stands in a Journal being
// read, so that a later record of the same one takes its place.
struct JournalBuilder {
  Journal& journal;
  std::unordered_map<std::string, std::size_t> dir_at;
  std::vector<std::unordered_map<std::string, std::size_t>> move_at;
  std::size_t current = 0;

  void add(JournalRecord& record);
  void add_dir(JournalRecord& record);
  void add_move(JournalRecord& record);
};

void JournalBuilder::add(JournalRecord& record) {
  if (note_walk_record(journal, record)) return;
  if (record.kind == JournalRecord::Kind::kDir)
    add_dir(record);
  else
    add_move(record);
}

void JournalBuilder::add_dir(JournalRecord& record) {
  auto [it, added] = dir_at.emplace(record.path, journal.dirs.size());
  if (added) {
    journal.dirs.push_back({record.dev, record.way, std::move(record.path), {}});
    move_at.emplace_back();
  } else {
    journal.dirs[it->second].dev = record.dev;
    journal.dirs[it->second].way = record.way;
  }
  current = it->second;
}

void JournalBuilder::add_move(JournalRecord& record) {
  std::vector<JournalMove>& moves = journal.dirs[current].moves;
  auto [it, added] = move_at[current].emplace(record.old_name, moves.size());
  JournalMove move{record.ino, std::move(record.old_name), std::move(record.lower_name)};
  if (added)
    moves.push_back(std::move(move));
  else
    moves[it->second] = std::move(move);
}

}  // namespace

std::optional<Journal> parse_journal(std::string_view bytes, std::string& error) {
  Journal journal;
  JournalBuilder builder{journal, {}, {}, 0};
  JournalLines lines;
  JournalRecord record;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) {
      // A write cut short: what it held was never acted on.
      journal.cut_short = true;
      break;
    }
    if (!lines.read(bytes.substr(pos, end - pos), record, error)) return {};
    builder.add(record);
    pos = end + 1;
  }
  if (!lines.finish(journal.cut_short, error)) return {};
  return journal;
}

std::size_t names_changed(const Journal& journal) {
  std::size_t n = 0;
  for (const JournalDir& dir : journal.dirs)
    for (const JournalMove& move : dir.moves) n += move.old_name != move.lower_name;
  return n;
}

}  // namespace modprep
