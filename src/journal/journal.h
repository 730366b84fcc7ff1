// The journal of a walk, as text: what the walk moved in each directory,
// written before that directory's first move, so that an undo or a later
// run knows what every name was instead of guessing from what it finds.
//
// One record a line, fields separated by one space, every name's bytes
// escaped so that no field holds a space, a line feed or a backslash:
//   modprep journal 1
//   cwd DEV INO PATH          the working directory, absolute
//   start SECONDS             when the walk started (seconds since 1970)
//   dir DEV WAY PATH          a directory, as the walk opens it ("." or "./...")
//   move INO OLD LOWER        an entry of the last dir, to move from OLD to LOWER
//   end                       the walk went to its end
//   undone SECONDS            an undo put the names back
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modprep {

/// The first line of every journal: its format and version.
inline constexpr std::string_view kJournalFirstLine = "modprep journal 1\n";

/// Appends `bytes` to `out` as one field: every byte outside '!'..'~', and
/// '\\', as "\\xHH" with lower-case hex digits.
void append_field(std::string& out, std::string_view bytes);

/// The bytes of the field `field`, or none when it is not one that
/// append_field writes (a bad escape, a byte that should be escaped).
std::optional<std::string> unescape_field(std::string_view field);

/// How a directory's entries were moved, as far as the walk knew then.
enum class JournalWay : char { kUnknown = '?', kFlag = 'f', kLinks = 'l', kPlaceholders = 'p' };

/// The header of a journal: the first line, the working directory `cwd`
/// (absolute) with its device and inode, and the start `seconds`.
std::string journal_header(std::string_view cwd, std::uint64_t dev, std::uint64_t ino,
                           std::int64_t seconds);

/// Appends the record of the directory `path` on the device `dev`.
void append_dir_record(std::string& out, std::uint64_t dev, JournalWay way, std::string_view path);

/// Appends the record of the entry `old_name`, inode `ino`, of the last
/// directory, to be moved to its lower-case name.
void append_move_record(std::string& out, std::uint64_t ino, std::string_view old_name);

/// One entry that a walk moved, or was about to move.
struct JournalMove {
  std::uint64_t ino = 0;
  std::string old_name;
  std::string lower_name;
};

/// One directory of a walk and its moves, in the order recorded.
struct JournalDir {
  std::uint64_t dev = 0;
  JournalWay way = JournalWay::kUnknown;
  std::string path;  // "." or "./" and components, none empty, "." or ".."
  std::vector<JournalMove> moves;
};

/// What a journal tells of its walk besides the moves.
struct JournalWalk {
  std::string cwd;
  std::uint64_t cwd_dev = 0;
  std::uint64_t cwd_ino = 0;
  std::int64_t start = 0;
  bool ended = false;
  bool undone = false;
  bool cut_short = false;  // the last line had no line feed, and was left out
};

/// What a journal tells.
struct Journal : JournalWalk {
  std::vector<JournalDir> dirs;
};

/// One record of a journal, as read from its line.
struct JournalRecord {
  enum class Kind { kVersion, kCwd, kStart, kDir, kMove, kEnd, kUndone };

  Kind kind = Kind::kVersion;             // kVersion: the first line
  std::uint64_t dev = 0;                  // cwd, dir
  std::uint64_t ino = 0;                  // cwd, move
  std::int64_t seconds = 0;               // start, undone
  JournalWay way = JournalWay::kUnknown;  // dir
  std::string path;                       // cwd, dir
  std::string old_name, lower_name;       // move
};

/// Notes in `walk` what `record` tells of the walk (its working directory,
/// start, end or undo), taking its path. Returns false, noting nothing,
/// for a record of a directory or a move.
bool note_walk_record(JournalWalk& walk, JournalRecord& record);

/// Reads a journal line by line and checks every record and their order,
/// as parse_journal() does, so that a journal can be read in parts without
/// holding it whole.
class JournalLines {
 public:
  /// Reads `line`, the journal's next line without its line feed, into
  /// `record`. Returns false, with `error` saying where and what, when the
  /// line is not one a journal may hold there.
  bool read(std::string_view line, JournalRecord& record, std::string& error);
  /// Reads `line`, read() before as one of a move record, again into
  /// `record`, apart from the lines around it. Returns false when it is no
  /// longer one.
  bool read_move_again(std::string_view line, JournalRecord& record);
  /// After the last whole line, and a line cut short after it when
  /// `cut_short`: returns false, with `error`, when the header is not whole.
  bool finish(bool cut_short, std::string& error);

 private:
  bool fail(std::string_view what, std::string& error) const;
  bool read_record(std::string_view line, JournalRecord& record, std::string& error);
  std::size_t line_no_ = 0;
  bool have_cwd_ = false, have_start_ = false, in_dir_ = false;
  std::vector<std::string_view> fields_;
};

/// Reads the journal `bytes`, which anyone may have written: every name a
/// single component that is neither "." nor "..", its lower-case name its
/// own bytes lowered, every directory a relative path with no "." or ".."
/// component. A last line with no line feed (a write cut short) is left
/// out. Returns none, with `error` saying where and what, otherwise.
std::optional<Journal> parse_journal(std::string_view bytes, std::string& error);

/// Whether `st` is the entry that a journal records as device `dev`, inode
/// `ino`.
inline bool journal_identity(const struct stat& st, std::uint64_t dev, std::uint64_t ino) {
  return static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

/// Whether `name` is a name that a journal may hold for an entry: not
/// empty, no '/' or NUL, neither "." nor "..".
bool journal_name_ok(std::string_view name);

/// The number of entries in `journal` whose lower-case name differs from
/// their own, counting each directory's entry once (the last record holds).
std::size_t names_changed(const Journal& journal);

}  // namespace modprep
