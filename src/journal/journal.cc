/*
 * Turns journal records into lines of text and such lines back into records. The append functions
 * add a finished line to the caller's string and write nothing to disk. Going back, read_record()
 * splits a line, clears the caller's record, looks the first word up in kShapes and hands the
 * fields to that row's reader. Each line is judged alone: that an into follows its merge, or a
 * move its dir, is not checked here. A writer and its reader must agree on the order of fields, so
 * change them together with the row.
 */
#include "journal/journal.h"

#include <sys/stat.h>

#include "common/case_fold.h"
#include "journal/journal_fields.h"

namespace modprep {

namespace {

using Fields = std::vector<std::string_view>;
using Kind = JournalRecord::Kind;

// Ends with a space, so the next field follows directly; after append_time() the callers add the
// space themselves.
void append_id(std::string& out, const EntryId& id) {
  append_number(out, id.dev);
  out += ' ';
  append_number(out, id.ino);
  out += ' ';
}

// "DEV INO KIND BORN MODIFIED " of the entry `id`, as the records of an
// entry to move have them.
void append_entry(std::string& out, const EntryId& id) {
  append_id(out, id);
  out += kind_letter(id.kind);
  out += ' ';
  append_time(out, id.born);
  out += ' ';
  append_time(out, id.modified);
  out += ' ';
}

// The device and inode of the fields `f[at]`, `f[at + 1]`, into `id`.
bool read_numbers(const Fields& f, std::size_t at, EntryId& id) {
  // Both numbers are parsed before either is stored, so a bad one leaves `id` as it was.
  auto dev = read_number(f[at]), ino = read_number(f[at + 1]);
  if (!dev || !ino) return false;
  id.dev = *dev;
  id.ino = *ino;
  return true;
}

// The enumerators of JournalWay are the letters themselves, so the checked letter is cast straight
// to its value, as append_dir_record() casts it back. A new way needs its letter in this test too,
// or its lines are refused.
bool read_way(std::string_view field, JournalWay& way) {
  if (field != "?" && field != "f" && field != "l" && field != "p") return false;
  way = static_cast<JournalWay>(field[0]);
  return true;
}

// cwd DEV INO BORN PATH
bool read_cwd(const Fields& f, JournalRecord& record) {
  if (!read_numbers(f, 1, record.id) || !read_time(f[3], record.id.born)) return false;
  // A zero byte would end the path early in a system call that takes it as a C string, and so name
  // another directory.
  auto path = read_escaped(f[4]);
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
    return false;
  // The line has no KIND field, as the record is of a directory by definition; the kind is filled
  // in here so that the identity is complete.
  record.id.kind = S_IFDIR;
  record.path = std::move(*path);
  return true;
}

// start, undo, retry, undone, settled: SECONDS
bool read_seconds_record(const Fields& f, JournalRecord& record) {
  auto seconds = read_seconds(f[1]);
  if (!seconds) return false;
  record.seconds = *seconds;
  return true;
}

// dir DEV INO BORN WAY PATH
bool read_dir(const Fields& f, JournalRecord& record) {
  if (!read_numbers(f, 1, record.id) || !read_time(f[3], record.id.born) ||
      !read_way(f[4], record.way))
    return false;
  auto path = read_escaped(f[5]);
  if (!path || !dir_field_ok(*path)) return false;
  record.id.kind = S_IFDIR;
  record.path = std::move(*path);
  return true;
}

// move DEV INO KIND BORN MODIFIED OLD LOWER
bool read_move(const Fields& f, JournalRecord& record) {
  if (!read_numbers(f, 1, record.id) || !read_kind(f[3], record.id.kind) ||
      !read_time(f[4], record.id.born) || !read_time(f[5], record.id.modified))
    return false;
  auto old_name = read_escaped(f[6]);
  // The second name is read only if the first was good, so testing `lower_name` below covers both,
  // and `*old_name` is then there to use.
  auto lower_name = old_name ? read_escaped(f[7]) : std::nullopt;
  if (!lower_name || !name_field_ok(*old_name) || *lower_name != lower_case(*old_name))
    return false;
  record.old_name = std::move(*old_name);
  record.lower_name = std::move(*lower_name);
  return true;
}

// merge DEV INO BORN MODE FROM INTO
bool read_merge(const Fields& f, JournalRecord& record) {
  if (!read_numbers(f, 1, record.id) || !read_time(f[3], record.id.born) ||
      !read_mode(f[4], record.mode))
    return false;
  auto from = read_escaped(f[5]);
  auto into = from ? read_escaped(f[6]) : std::nullopt;
  // dir_field_ok() also has to serve dir records, where "." is valid, so "." is refused here by
  // hand: both directories of a merge lie below another.
  if (!into || *from == "." || *into == "." || *from == *into || !dir_field_ok(*from) ||
      !dir_field_ok(*into))
    return false;
  record.id.kind = S_IFDIR;
  record.path = std::move(*from);
  record.into = std::move(*into);
  return true;
}

// into DEV INO KIND BORN MODIFIED NAME
bool read_into(const Fields& f, JournalRecord& record) {
  if (!read_numbers(f, 1, record.id) || !read_kind(f[3], record.id.kind) ||
      !read_time(f[4], record.id.born) || !read_time(f[5], record.id.modified))
    return false;
  auto name = read_escaped(f[6]);
  if (!name || !name_field_ok(*name)) return false;
  record.old_name = std::move(*name);
  return true;
}

// rmdir, cut: the word alone
bool read_rmdir(const Fields&, JournalRecord&) { return true; }

// aside DEV INO KIND BORN MODIFIED FROM TO
bool read_aside(const Fields& f, JournalRecord& record) {
  if (!read_numbers(f, 1, record.id) || !read_kind(f[3], record.id.kind) ||
      !read_time(f[4], record.id.born) || !read_time(f[5], record.id.modified))
    return false;
  auto from = read_escaped(f[6]);
  auto to = from ? read_escaped(f[7]) : std::nullopt;
  // TO must lie inside a set-aside directory. The search for a slash starts at 2, past the leading
  // "./": "./.modprep-set-aside-1/a" has one there and passes, while "./.modprep-set-aside-1", the
  // directory itself, has none and is refused.
  if (!to || *from == "." || !dir_field_ok(*from) || !dir_field_ok(*to) ||
      to->compare(0, 2 + kSetAsidePrefix.size(), "./" + std::string(kSetAsidePrefix)) != 0 ||
      to->find('/', 2) == std::string::npos || S_ISDIR(record.id.kind) || S_ISLNK(record.id.kind))
    return false;
  record.path = std::move(*from);
  record.into = std::move(*to);
  return true;
}

// end TIME
bool read_end(const Fields& f, JournalRecord& record) {
  std::optional<FileTime> time;
  // read_time() can succeed without giving a time, which suits an unknown birth time, but an end
  // record must have one.
  if (!read_time(f[1], time) || !time) return false;
  record.time = *time;
  return true;
}

// Each kind of record but the first line: its word, its number of fields
// with the word, and its reader.
struct RecordShape {
  Kind kind;
  std::string_view word;
  // Must be greater than the highest index its reader uses, since the readers index without
  // checking: read_move() goes up to f[7], hence 8.
  std::size_t fields;
  bool (*read)(const Fields&, JournalRecord&);
};

// kUnknown and kVersion have no row, so read_record() refuses a journal's first line, and
// record_word() gives an empty word for both.
constexpr RecordShape kShapes[] = {
    {Kind::kCwd, "cwd", 5, read_cwd},        {Kind::kStart, "start", 2, read_seconds_record},
    {Kind::kDir, "dir", 6, read_dir},        {Kind::kMove, "move", 8, read_move},
    {Kind::kMerge, "merge", 7, read_merge},  {Kind::kInto, "into", 7, read_into},
    {Kind::kRmdir, "rmdir", 1, read_rmdir},    {Kind::kAside, "aside", 8, read_aside},
    {Kind::kEnd, "end", 2, read_end},        {Kind::kUndo, "undo", 2, read_seconds_record},
    {Kind::kRetry, "retry", 2, read_seconds_record},
    {Kind::kUndone, "undone", 2, read_seconds_record},
    {Kind::kCut, "cut", 1, read_rmdir},
    {Kind::kSettled, "settled", 2, read_seconds_record},
};

// Empties every field of `record`, keeping the room of its strings, so
// that a record read into it holds nothing of the line read before.
void clear_record(JournalRecord& record) {
  record.kind = Kind::kUnknown;
  record.id = {};
  record.mode = 0;
  record.seconds = 0;
  record.time = {};
  record.way = JournalWay::kUnknown;
  record.path.clear();
  record.into.clear();
  record.old_name.clear();
  record.lower_name.clear();
}

}  // namespace

std::string journal_header(std::string_view cwd, const EntryId& id, std::int64_t seconds) {
  std::string out(kJournalFirstLine);
  out += "cwd ";
  append_id(out, id);
  append_time(out, id.born);
  out += ' ';
  append_escaped(out, cwd);
  out += "\nstart ";
  // A negative time becomes 0, since the cast to unsigned would turn -1 into 18446744073709551615.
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
  append_escaped(out, path);
  out += '\n';
}

// LOWER is made by the same lower_case() that read_move() checks it with. Changing what that
// function gives for a name would make lines already written with it unreadable.
void append_move_record(std::string& out, const EntryId& id, std::string_view old_name) {
  out += "move ";
  append_entry(out, id);
  append_escaped(out, old_name);
  out += ' ';
  append_escaped(out, lower_case(old_name));
  out += '\n';
}

void append_merge_record(std::string& out, const EntryId& id, std::uint32_t mode,
                         std::string_view from, std::string_view into) {
  out += "merge ";
  append_id(out, id);
  append_time(out, id.born);
  out += ' ';
  // Takes three bits at a time from the top, giving four digits with leading zeros: mode 0755
  // gives 0, 7, 5, 5. Bits above the lowest twelve, such as the file type, are dropped.
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  out += ' ';
  append_escaped(out, from);
  out += ' ';
  append_escaped(out, into);
  out += '\n';
}

void append_into_record(std::string& out, const EntryId& id, std::string_view name) {
  out += "into ";
  append_entry(out, id);
  append_escaped(out, name);
  out += '\n';
}

void append_rmdir_record(std::string& out) { out += "rmdir\n"; }

void append_aside_record(std::string& out, const EntryId& id, std::string_view from,
                         std::string_view to) {
  out += "aside ";
  append_entry(out, id);
  append_escaped(out, from);
  out += ' ';
  append_escaped(out, to);
  out += '\n';
}

void append_end_record(std::string& out, const FileTime& t) {
  out += "end ";
  append_time(out, t);
  out += '\n';
}

void append_cut_record(std::string& out) { out += "cut\n"; }

void append_settled_record(std::string& out, std::int64_t seconds) {
  out += "settled ";
  // Held at 0 for the same reason as the start time in journal_header().
  append_number(out, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
  out += '\n';
}

bool read_record(std::string_view line, JournalRecord& record, Fields& fields) {
  split_fields(line, fields);
  // The record is reused from line to line, and a reader sets just the fields of its own kind, so
  // older values must go first.
  clear_record(record);
  for (const RecordShape& shape : kShapes) {
    if (fields[0] != shape.word) continue;
    // Set before the fields are checked, so that a caller refused a damaged line can still tell
    // which kind it was meant to be.
    record.kind = shape.kind;
    // The count is tested first, and a mismatch keeps the reader from running. A reader that fails
    // may leave the record partly filled.
    return fields.size() == shape.fields && shape.read(fields, record);
  }
  return false;
}

std::string_view record_word(Kind kind) {
  for (const RecordShape& shape : kShapes)
    if (shape.kind == kind) return shape.word;
  return "";
}

}  // namespace modprep
