// A stored journal read one directory at a time, for the undo and the
// leftover lookup alike: one pass over the file notes where each
// directory's move records lie, and a directory's moves are read back from
// there when they are wanted, so that a reader holds the moves of one
// directory at a time, never the walk's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_lines.h"

namespace modprep {

/// The longest line the reader takes: far more than any record of a walk.
inline constexpr std::size_t kJournalLineMax = 1 << 20;

/// Where a run of move records lies in a journal: its bytes [offset,
/// offset + length), whole lines.
struct JournalBlock {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// A directory of a journal: its last dir record's identity and way, and
/// every run of move records that follows one of its dir records.
struct IndexedDir {
  EntryId id;
  JournalWay way = JournalWay::kUnknown;
  std::string path;  // "." or "./" and components, none empty, "." or ".."
  std::vector<JournalBlock> blocks;
  std::vector<JournalBlock> merges;  // runs of merge, into, rmdir and aside records
};

/// What a journal tells but its moves, and where those lie.
struct JournalIndex : JournalWalk {
  std::vector<IndexedDir> dirs;  // the walk's, in the order first recorded
  /// The last directory that the last undo (undo_start) wrote it was about
  /// to give names back in; no path when it wrote none.
  IndexedDir undo_dir;
};

/// Reads the journal open as `fd` from its start to its end once, holding
/// one line at a time, with every record checked by JournalLines, and a
/// line longer than kJournalLineMax refused. Returns none, with `error`
/// saying why for a warning, when the journal is not one that this version
/// reads: kJournalOfAnotherVersion, or where and what for one damaged.
std::optional<JournalIndex> index_journal(int fd, std::string& error);

/// The moves of one directory of a journal, each entry once: at the place
/// of its first record, with the identity of its last.
class DirMoves {
 public:
  /// The number of entries.
  std::size_t size() const { return moves_.size(); }
  /// The identity of the entry `i`.
  const EntryId& id(std::size_t i) const { return moves_[i].id; }
  /// The old name of the entry `i`.
  std::string_view old_name(std::size_t i) const {
    return std::string_view(names_).substr(moves_[i].at, moves_[i].size);
  }

  /// Forgets every entry.
  void clear();
  /// Adds the entry `old_name` of identity `id`, recorded after all the others.
  void add(const EntryId& id, std::string_view old_name);
  /// Keeps each name once: at the place of its first record, with the
  /// identity of its last.
  void keep_each_name_once();

 private:
  struct Move {
    EntryId id;
    std::uint32_t at, size;  // of its old name in names_
  };
  std::string names_;
  std::vector<Move> moves_;
};

/// Reads the merge, into, rmdir and aside records of `dir` of the journal `fd`
/// back into `steps`, in the order written. Returns false, with errno set
/// (EBADMSG when a line is no longer one of them), when they cannot be.
bool read_dir_merges(int fd, const IndexedDir& dir, std::vector<JournalRecord>& steps);

/// Reads the moves of `dir` of the journal `fd` back into `moves`. Returns
/// false, with errno set (EBADMSG when a line is no longer a move record),
/// when they cannot be read as index_journal() read them.
bool read_dir_moves(int fd, const IndexedDir& dir, DirMoves& moves);

}  // namespace modprep
