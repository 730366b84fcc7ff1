// The journal of a walk, as text: what the walk moved in each directory,
// written before that directory's first move, so that an undo or a later
// run knows what every name was instead of guessing from what it finds.
// Each kind of record is written and read back here, in one place.
//
// One record a line, fields parted by one space (journal_fields.h):
//   modprep journal 3
//   cwd DEV INO BORN PATH     the working directory, absolute
//   start SECONDS             when the walk started (seconds since 1970)
//   dir DEV INO BORN WAY PATH a directory, as the walk opens it ("." or "./...")
//   move DEV INO KIND BORN MODIFIED OLD LOWER
//                             an entry of the last dir, to move from OLD to LOWER
//   merge DEV INO BORN MODE FROM INTO
//                             the directory FROM, of permission bits MODE (four
//                             octal digits), is about to be merged into INTO,
//                             both "./..." paths below the last dir
//   into DEV INO KIND BORN MODIFIED NAME
//                             an entry of the last merge's FROM, to move to INTO
//   rmdir                     the last merge's FROM, emptied, to be removed
//   aside DEV INO KIND BORN MODIFIED FROM TO
//                             the entry FROM, neither a directory nor a link,
//                             is about to be moved to TO in the walk's
//                             set-aside directory (kSetAsidePrefix), both
//                             "./..." paths
//   end TIME                  the walk went to its end, at TIME
//   undo SECONDS              an undo starts; its dir and move records follow,
//                             each directory's before it gives names back there
//   retry SECONDS             that undo ended with names left to give back
//   undone SECONDS            an undo put the names back
//   cut                       the line before it was cut short by a write
//                             that could not be made whole, and was left out
//                             (its records were the last of their walk or undo)
//   settled SECONDS           what the walk, or the last undo, that did not end
//                             left under the temporary name is put right
// A TIME is SECONDS.NANOSECONDS; BORN is the birth time, "-" where the file
// system gives none, and MODIFIED "-" where the entry's status was not had;
// KIND is a letter of kind_letter().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/entry_id.h"

namespace modprep {

/// The first line of every journal: its format and version.
inline constexpr std::string_view kJournalFirstLine = "modprep journal 3\n";

/// How the name of a walk's set-aside directory in the working directory begins.
inline constexpr std::string_view kSetAsidePrefix = ".modprep-set-aside-";

/// How a directory's entries were moved, as far as the walk knew then: a
/// walk writes a directory's way again before it moves anything there
/// without the flag, so its kUnknown is the flag being tried.
enum class JournalWay : char { kUnknown = '?', kFlag = 'f', kLinks = 'l', kPlaceholders = 'p' };

/// One record of a journal, as read from its line.
struct JournalRecord {
  enum class Kind {
    kUnknown, kVersion, kCwd, kStart, kDir, kMove, kMerge, kInto, kRmdir, kAside, kEnd, kUndo,
    kRetry, kUndone, kCut, kSettled
  };

  Kind kind = Kind::kUnknown;             // kVersion: the first line
  EntryId id;                             // cwd, dir, move, merge, into, aside
  std::uint32_t mode = 0;                 // merge: the permission bits of FROM
  std::int64_t seconds = 0;               // start, undo, retry, undone, settled
  FileTime time;                          // end
  JournalWay way = JournalWay::kUnknown;  // dir
  std::string path;                       // cwd, dir; merge, aside: FROM
  std::string into;                       // merge: INTO; aside: TO
  std::string old_name, lower_name;       // move; into: old_name alone
};

/// The header of a journal: the first line, the working directory `cwd`
/// (absolute) with its identity `id`, and the start `seconds`.
std::string journal_header(std::string_view cwd, const EntryId& id, std::int64_t seconds);

/// Appends the record of the directory `path` of identity `id`.
void append_dir_record(std::string& out, const EntryId& id, JournalWay way, std::string_view path);

/// Appends the record of the entry `old_name` of identity `id` (its
/// modification time as its status gave it, or none), of the last
/// directory, to be moved to its lower-case name (by a walk; back from it
/// by an undo).
void append_move_record(std::string& out, const EntryId& id, std::string_view old_name);

/// Appends the record of the merge of the directory `from`, of identity
/// `id` and permission bits `mode`, into the directory `into`.
void append_merge_record(std::string& out, const EntryId& id, std::uint32_t mode,
                         std::string_view from, std::string_view into);

/// Appends the record of the entry `name` of identity `id`, of the last
/// merge's FROM, to be moved into its INTO under the same name.
void append_into_record(std::string& out, const EntryId& id, std::string_view name);

/// Appends the record of the removal of the last merge's FROM.
void append_rmdir_record(std::string& out);

/// Appends the record of the entry `from` of identity `id`, to be set
/// aside as `to`.
void append_aside_record(std::string& out, const EntryId& id, std::string_view from,
                         std::string_view to);

/// Appends the record of the walk's end at `t`.
void append_end_record(std::string& out, const FileTime& t);

/// Appends the record that stands for a last line cut short.
void append_cut_record(std::string& out);

/// Appends the record that what a walk or undo that did not end left is
/// put right, at `seconds`.
void append_settled_record(std::string& out, std::int64_t seconds);

/// Reads `line`, a line of a journal but its first, without its line feed,
/// into `record`, each field checked as the writers write it: every name a
/// single component that is neither "." nor ".." nor the temporary name,
/// its lower-case name its own bytes lowered, every directory "." or a
/// relative path of such components. `fields` is room for its fields.
/// Every field that the record's kind does not have is left empty.
/// Returns false when it is not a record, with record.kind the kind its
/// first word names (kUnknown for none).
bool read_record(std::string_view line, JournalRecord& record,
                 std::vector<std::string_view>& fields);

/// The word that a record of kind `kind` starts with: "cwd", "move"...
std::string_view record_word(JournalRecord::Kind kind);

}  // namespace modprep
