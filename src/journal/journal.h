// The journal of a walk, as text: what the walk moved in each directory,
// written before that directory's first move, so that an undo or a later
// run knows what every name was instead of guessing from what it finds.
//
// One record a line, fields separated by one space, every name's bytes
// escaped so that no field holds a space, a line feed or a backslash:
//   modprep journal 2
//   cwd DEV INO BORN PATH     the working directory, absolute
//   start SECONDS             when the walk started (seconds since 1970)
//   dir DEV INO BORN WAY PATH a directory, as the walk opens it ("." or "./...")
//   move DEV INO KIND BORN MODIFIED OLD LOWER
//                             an entry of the last dir, to move from OLD to LOWER
//   end TIME                  the walk went to its end, at TIME
//   undo SECONDS              an undo starts; its dir and move records follow,
//                             each directory's before it gives names back there
//   retry SECONDS             that undo ended with names left to give back
//   undone SECONDS            an undo put the names back
// A TIME is SECONDS.NANOSECONDS (nine digits); BORN is the birth time, "-"
// where the file system gives none, and MODIFIED "-" where the entry's
// status was not had; KIND is a letter of kind_letter().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/entry_id.h"

namespace modprep {

/// The first line of every journal: its format and version.
inline constexpr std::string_view kJournalFirstLine = "modprep journal 2\n";

/// The letter that stands for the kind `kind` (S_IFMT bits) in a record:
/// f, d, l, p, s, c, b, or '?' for none known.
char kind_letter(std::uint32_t kind);

/// Appends the time `t` as SECONDS.NANOSECONDS, or "-" for none.
void append_time(std::string& out, const std::optional<FileTime>& t);

/// Whether the byte `c` is written escaped in a field: outside '!'..'~',
/// or the backslash.
constexpr bool needs_escape(char c) {
  return static_cast<unsigned char>(c - 0x21) > 0x7E - 0x21 || c == '\\';
}

/// Appends `bytes` to `out` as one field: every byte that needs_escape(),
/// as "\\xHH" with lower-case hex digits.
void append_field(std::string& out, std::string_view bytes);

/// The bytes of the field `field`, or none when it is not one that
/// append_field writes (a bad escape, a byte that should be escaped).
std::optional<std::string> unescape_field(std::string_view field);

/// How a directory's entries were moved, as far as the walk knew then.
enum class JournalWay : char { kUnknown = '?', kFlag = 'f', kLinks = 'l', kPlaceholders = 'p' };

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

/// Appends the record of the walk's end at `t`.
void append_end_record(std::string& out, const FileTime& t);

/// Whether `name` is a name that a journal may hold for an entry: not
/// empty, no '/' or NUL, neither "." nor "..".
bool journal_name_ok(std::string_view name);

}  // namespace modprep
