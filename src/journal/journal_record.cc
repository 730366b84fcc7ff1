/*
 * Parses a journal line into a JournalRecord and refuses any line that is not spelled as expected
 * or stands out of order. JournalLines::read() counts the line and tests its first word against
 * the flags that earlier lines set. read_record() then picks the parser for that word, which
 * splits the line into the shared fields_ and checks each field. Once a record is accepted, read()
 * updates the flags that the next line is judged by. note_walk_record() is a separate step that
 * copies what a record tells of the walk into a JournalWalk.
 */
#include "journal/journal_record.h"

#include <charconv>
#include <optional>

#include "common/case_fold.h"
#include "common/tmp_name.h"

namespace modprep {

namespace {

// A decimal number of at most 19 digits, with no sign and no leading zero.
template <typename Int>
std::optional<Int> number(std::string_view field) {
  if (field.empty() || field.size() > 19 || (field.size() > 1 && field[0] == '0')) return {};
  // from_chars() takes a minus sign for a signed type, so "-5" has to be stopped here.
  for (char c : field)
    if (c < '0' || c > '9') return {};
  Int n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  // 19 digits can still overflow a signed 64-bit Int: 9999999999999999999 fits std::uint64_t, but
  // as seconds it gives an out-of-range error here.
  if (ec != std::errc() || end != field.data() + field.size()) return {};
  return n;
}

// Splits `line` at single spaces into exactly `count` fields.
bool split(std::string_view line, std::size_t count, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t space = line.find(' ', pos);
    // The fields are views into `line` and last only as long as its buffer. Two spaces in a row
    // give an empty field between them.
    fields.push_back(line.substr(pos, space == std::string_view::npos ? space : space - pos));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return fields.size() == count;
}

// A name that a walk may have moved: the temporary name is never one, as
// no walk moves or enters what lies there.
bool entry_name_ok(std::string_view name) { return journal_name_ok(name) && name != kTmpName; }

// "." or "./" followed by names that entry_name_ok() takes.
bool dir_path_ok(std::string_view path) {
  if (path == ".") return true;
  if (path.substr(0, 2) != "./" || path.size() == 2) return false;
  std::size_t pos = 2;
  // The bound is <= so that a trailing slash is noticed: for "./a/" pos reaches 4, the size, and
  // an empty last name goes to entry_name_ok(). For "./a/b" the names are "a" and "b", and pos
  // ends at 6.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (!entry_name_ok(path.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

// Each JournalWay read here has its letter's character code as its value, which the cast relies
// on. `way` is set before dir_record() checks the path, so a refused record may already have a new
// way.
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
  // The empty test must precede the look at the first character. A NUL would end the path early
  // wherever it is used as a C string.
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
  // f[1] exists only when the split succeeded, so the number is read only then.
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
  // An empty lower_name stands for a failure of either field, so the test below covers both before
  // *old_name is read.
  auto lower_name = old_name ? unescape_field(f[3]) : std::nullopt;
  if (!lower_name || !entry_name_ok(*old_name) || *lower_name != lower_case(*old_name))
    return false;
  record.ino = *ino;
  record.old_name = std::move(*old_name);
  record.lower_name = std::move(*lower_name);
  return true;
}

}  // namespace

// Reads a move line outside the sequence: neither the line count nor the order flags change, but
// fields_ is overwritten. The prefix is tested here because move_record() does not look at the
// first field.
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
    // The constant's last character is left out of the comparison, as `line` comes without its
    // line feed.
    if (line != kJournalFirstLine.substr(0, kJournalFirstLine.size() - 1))
      return fail("not a journal of this version", error);
    return true;
  }
  // With no space, find() gives npos and the whole line is the word.
  std::string_view kind = line.substr(0, line.find(' '));
  if (!have_cwd_ && kind != "cwd") return fail("the working directory should come first", error);
  // The walk writes its header at once, and after its end only an undo
  // marks the journal, once.
  if (have_cwd_ && !have_start_ && kind != "start")
    return fail("the start should follow the working directory", error);
  // Must come before the test of ended_, which would let a second undone record through.
  if (undone_) return fail("a record after the undo", error);
  if (ended_ && kind != "undone") return fail("a record after the end", error);
  if (!read_record(line, record, error)) return false;
  using Kind = JournalRecord::Kind;
  // Each of the header's records once.
  if (record.kind == Kind::kCwd) {
    // Reached when a cwd record comes after the whole header; one straight after the first is
    // refused above, where a start is due.
    if (have_cwd_) return fail("a bad cwd record", error);
    have_cwd_ = true;
  } else if (record.kind == Kind::kStart) {
    if (have_start_) return fail("a bad start record", error);
    have_start_ = true;
  } else if (record.kind == Kind::kDir) {
    // Stays set from the first dir record on, so later moves need no new one.
    in_dir_ = true;
  } else if (record.kind == Kind::kMove && !in_dir_) {
    return fail("a bad move record", error);
  } else if (record.kind == Kind::kEnd) {
    ended_ = true;
  } else if (record.kind == Kind::kUndone) {
    undone_ = true;
  }
  return true;
}

// Reads one record's fields, each as append_field() and the record
// writers of journal.h write it.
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
  // The whole line is compared, so "end 5" is an unknown record.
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
      // Leaves record.path moved from, so the caller must not rely on it afterwards.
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
    // Left untouched, so that the caller can still take the record's names and path.
    case Kind::kDir:
    case Kind::kMove:
      break;
  }
  return false;
}

}  // namespace modprep
