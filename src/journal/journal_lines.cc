#include "journal/journal_lines.h"

namespace modprep {

namespace {

// Whether `line` is the first line of a journal of some version: the
// format's name and a number.
bool names_a_version(std::string_view line) {
  constexpr std::string_view kFormat = "modprep journal ";
  if (line.substr(0, kFormat.size()) != kFormat || line.size() == kFormat.size()) return false;
  for (char c : line.substr(kFormat.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool JournalLines::fail(std::string_view what, std::string& error) const {
  error = "line " + std::to_string(line_no_) + ": " + std::string(what);
  return false;
}

bool JournalLines::read_first_line(std::string_view line, JournalRecord& record,
                                   std::string& error) {
  record.kind = JournalRecord::Kind::kVersion;
  if (line == kJournalFirstLine.substr(0, kJournalFirstLine.size() - 1)) return true;
  if (!names_a_version(line)) return fail("not a record of this version of modprep", error);
  of_another_version_ = true;
  error = kJournalOfAnotherVersion;
  return false;
}

bool JournalLines::read(std::string_view line, JournalRecord& record, std::string& error) {
  using Kind = JournalRecord::Kind;
  if (++line_no_ == 1) return read_first_line(line, record, error);
  bool is_record = read_record(line, record, fields_);
  // The walk writes its header at once, and after its end only an undo
  // writes: each undo what it is about to give back, then whether it gave
  // back every name (undone, once) or left some for a retry.
  if (!have_cwd_ && record.kind != Kind::kCwd)
    return fail("the working directory should come first", error);
  if (have_cwd_ && !have_start_ && record.kind != Kind::kStart)
    return fail("the start should follow the working directory", error);
  if (undone_) return fail("a record after the undo", error);
  if (!is_record && record.kind == Kind::kUnknown) return fail("an unknown record", error);
  if (!is_record) return fail("a bad " + std::string(record_word(record.kind)) + " record", error);
  return take(record, error);
}

bool JournalLines::pass_over_cut_line(std::string& error) {
  if (++line_no_ == 1) return fail("not a journal of this version", error);
  return true;
}

bool JournalLines::take(const JournalRecord& record, std::string& error) {
  using Kind = JournalRecord::Kind;
  switch (record.kind) {
    case Kind::kUnknown:
    case Kind::kVersion:
      break;
    case Kind::kCwd:
      // Each of the header's records once.
      if (have_cwd_) return fail("a bad cwd record", error);
      have_cwd_ = true;
      break;
    case Kind::kStart:
      if (have_start_) return fail("a bad start record", error);
      have_start_ = true;
      break;
    case Kind::kDir:
    case Kind::kMove:
      return take_dir_or_move(record, error);
    case Kind::kMerge:
    case Kind::kInto:
    case Kind::kRmdir:
    case Kind::kAside:
      return take_merge_step(record, error);
    case Kind::kEnd:
    case Kind::kUndo:
    case Kind::kRetry:
    case Kind::kUndone:
    case Kind::kCut:
    case Kind::kSettled:
      return take_section_mark(record, error);
  }
  return true;
}

// The records that end or begin a walk's or an undo's records.
bool JournalLines::take_section_mark(const JournalRecord& record, std::string& error) {
  using Kind = JournalRecord::Kind;
  bool in_walk = section_ == Section::kWalk;
  if (record.kind == Kind::kEnd) {
    if (!in_walk || ended_) return fail("a record after the end", error);
    if (closed_) return fail("a record after a cut or settled one", error);
    ended_ = true;
  } else if (record.kind == Kind::kUndo) {
    section_ = Section::kUndo;
    in_dir_ = in_merge_ = closed_ = false;
  } else if (record.kind == Kind::kRetry) {
    if (section_ != Section::kUndo) return fail("a bad retry record", error);
    section_ = Section::kRetried;
  } else if (record.kind == Kind::kUndone) {
    if (section_ == Section::kRetried) return fail("a bad undone record", error);
    undone_ = true;
  } else {
    // Only what did not end is settled.
    if (record.kind == Kind::kSettled && ((in_walk && ended_) || section_ == Section::kRetried))
      return fail("a bad settled record", error);
    closed_ = true;
  }
  return true;
}

// Only a walk merges, in the directory of its last dir record.
bool JournalLines::take_dir_or_move(const JournalRecord& record, std::string& error) {
  if ((section_ == Section::kWalk && ended_) || section_ == Section::kRetried)
    return fail("a record after the end", error);
  if (closed_) return fail("a record after a cut or settled one", error);
  if (record.kind == JournalRecord::Kind::kMove && (!in_dir_ || in_merge_))
    return fail("a bad move record", error);
  in_dir_ = true;
  in_merge_ = false;
  return true;
}

// A set-aside comes in a directory's loop or in one of its merges, and
// leaves the merge it came in open.
bool JournalLines::take_merge_step(const JournalRecord& record, std::string& error) {
  using Kind = JournalRecord::Kind;
  bool in_walk = section_ == Section::kWalk;
  if (in_walk && ended_) return fail("a record after the end", error);
  if (closed_) return fail("a record after a cut or settled one", error);
  bool aside = record.kind == Kind::kAside;
  if (!in_walk || !in_dir_ || (record.kind != Kind::kMerge && !aside && !in_merge_))
    return fail("a bad " + std::string(record_word(record.kind)) + " record", error);
  in_merge_ = in_merge_ || !aside;
  return true;
}

bool JournalLines::finish(bool cut_short, std::string& error) {
  if (line_no_ == 0) {
    line_no_ = 1;
    return fail("not a record of this version of modprep", error);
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
      walk.cwd_id = record.id;
      walk.cwd = std::move(record.path);
      return true;
    case Kind::kStart:
      walk.start = record.seconds;
      return true;
    case Kind::kEnd:
      walk.ended = true;
      walk.ended_at = record.time;
      return true;
    case Kind::kUndone:
      walk.undone = true;
      walk.undo_ended = true;
      return true;
    case Kind::kUndo:
      walk.undo_start = record.seconds;
      walk.undo_ended = false;
      walk.settled = false;
      return true;
    case Kind::kRetry:
      walk.undo_ended = true;
      return true;
    case Kind::kCut:
      walk.cut_short = true;
      return true;
    case Kind::kSettled:
      walk.settled = true;
      return true;
    case Kind::kUnknown:
    case Kind::kDir:
    case Kind::kMove:
    case Kind::kMerge:
    case Kind::kInto:
    case Kind::kRmdir:
    case Kind::kAside:
      break;
  }
  return false;
}

}  // namespace modprep
