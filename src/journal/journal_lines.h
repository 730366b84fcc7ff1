// A journal's lines read back one at a time, each a record read as it is
// written (journal.h) and in the order it is written: the one reader of a
// journal, which anyone may have written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace modprep {

/// What a journal tells of its walk besides the moves.
struct JournalWalk {
  std::string cwd;
  EntryId cwd_id;  // its kind is a directory's
  std::int64_t start = 0;
  bool ended = false;
  std::optional<FileTime> ended_at;  // from its end record
  bool undone = false;
  /// Whether a line had no line feed (one that a cut record follows, or the
  /// last), and was left out.
  bool cut_short = false;
  /// Whether what the walk, or the last undo, left under the temporary name
  /// was put right since, as a settled record tells: it explains nothing there.
  bool settled = false;
  /// When the last undo that wrote what it was about to give back started,
  /// and whether it ended (undone, or names left for a retry); none when no
  /// undo did.
  std::optional<std::int64_t> undo_start;
  bool undo_ended = false;
};

/// Notes in `walk` what `record` tells of the walk (its working directory,
/// start, end, or an undo), taking its path. Returns false, noting nothing,
/// for a record of a directory or a move (of the walk, or of an undo).
bool note_walk_record(JournalWalk& walk, JournalRecord& record);

/// Why a journal that another version of modprep wrote is not read.
inline constexpr std::string_view kJournalOfAnotherVersion =
    "written by another version of modprep: this version cannot give back its names";

/// Reads a journal line by line and checks every record and their order:
/// the header first and whole; after the walk's records (and its end) only
/// undos: each an undo record, the records of what it is about to give
/// back, then a retry record, or the mark of the undo, after which nothing.
/// A cut or settled record ends the records of its walk or undo: only the
/// records that end an undo, or begin the next, follow it.
class JournalLines {
 public:
  /// Reads `line`, the journal's next line without its line feed, into
  /// `record`. Returns false, with `error` saying where and what (or
  /// kJournalOfAnotherVersion, see of_another_version()), when the line is
  /// not one a journal may hold there.
  bool read(std::string_view line, JournalRecord& record, std::string& error);
  /// Passes over the journal's next line, which a cut record follows: a
  /// record cut short, whose line feed a later run wrote. Returns false,
  /// with `error`, for the first line.
  bool pass_over_cut_line(std::string& error);
  /// After the last whole line, and a line cut short after it when
  /// `cut_short`: returns false, with `error`, when the header is not whole.
  bool finish(bool cut_short, std::string& error);
  /// Whether read() refused the first line as that of a journal of another
  /// version, one this version does not read.
  bool of_another_version() const { return of_another_version_; }

 private:
  /// Whether the walk's records, or an undo's, are being read, or an
  /// undo's that ended with a retry record.
  enum class Section { kWalk, kUndo, kRetried };
  bool fail(std::string_view what, std::string& error) const;
  bool read_first_line(std::string_view line, JournalRecord& record, std::string& error);
  bool take(const JournalRecord& record, std::string& error);
  bool take_dir_or_move(const JournalRecord& record, std::string& error);
  bool take_merge_step(const JournalRecord& record, std::string& error);
  bool take_section_mark(const JournalRecord& record, std::string& error);
  std::size_t line_no_ = 0;
  Section section_ = Section::kWalk;
  bool have_cwd_ = false, have_start_ = false, in_dir_ = false, ended_ = false, undone_ = false;
  bool in_merge_ = false;  // after a merge record, until the next dir record
  bool closed_ = false;    // after a cut or settled record, until the next undo
  bool of_another_version_ = false;
  std::vector<std::string_view> fields_;
};

}  // namespace modprep
