// The journal a walk writes as it goes, and what is kept of the journals
// once it has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/unique_fd.h"
#include "journal/journal.h"
#include "journal/journal_store.h"

namespace modprep {

/// The journals kept of one working directory; the oldest go first.
inline constexpr std::size_t kJournalsPerDir = 10;
/// The journals kept in all, and their bytes in all (as many as one
/// journal may hold, so that the largest walk's stays); the oldest go
/// first.
inline constexpr std::size_t kJournalsInAll = 100;
inline constexpr std::uint64_t kStoreBytes = kJournalMaxBytes;
/// The most bytes of records a walk holds before it writes them: a
/// directory whose records are more takes one write per this many bytes.
inline constexpr std::size_t kBlockBytes = 64 << 10;

/// Lets only the newest journals of `store` stay: kJournalsPerDir of the
/// working directory `cwd`, and kJournalsInAll and kStoreBytes in all.
/// These stay whatever their age: the journal `own` (this walk's), one
/// that an undo holds (locked, flock), one of a walk that did not end and
/// is not undone (a walk at work, or one that may explain what it left
/// under a temporary name), and one that cannot be removed. Warns of each journal removed for kStoreBytes
/// whose walk could still have been undone.
void prune_journals(int store, const EntryId& cwd, const std::string& own = "");

/// Appends `records` to the stored journal `fd` (open for appending) with
/// one write(2), on lines of their own: after a last line cut short (a full
/// store) comes its line feed and a cut record first. A write not made whole
/// is taken back. Returns false with errno set (EFBIG past kJournalMaxBytes)
/// when they cannot be written.
bool append_to_journal(int fd, std::string_view records);

/// Marks the journal `name` of `store`, of a walk of the directory `dir_fd`,
/// as settled when its walk, or its last undo, did not end, no run holds it
/// (flock), and nothing is under the temporary name of `dir_fd`: it then
/// explains nothing more, and is pruned as one that ended.
void settle_journal(int store, const std::string& name, int dir_fd);

/// The journal of the walk running now, made exclusively with mode 0600,
/// and held (flock, shared) while the walk runs. Whether its walk is at
/// work, the lock of its directory tells (dir_lock.h).
class JournalWriter {
 public:
  /// Makes the journal of a walk of the working directory and writes its
  /// header. Returns false, with `why` set for a warning, when none can be
  /// made; nothing of it is left in the store then.
  bool create(std::string& why);

  /// Starts the record block of the directory `path` of identity `id`.
  void begin_dir(const EntryId& id, JournalWay way, std::string_view path);
  /// Records the directory of the last dir block again, moved in the way
  /// `way` from now on: written at once, before a move in that way.
  void note_way(JournalWay way);
  /// Adds the entry `name` of identity `id` to the block.
  void add_move(const EntryId& id, std::string_view name);
  /// Starts a block with the merge of the directory `from`, of identity
  /// `id` and permission bits `mode`, into `into`, both below the
  /// directory of the last block.
  void begin_merge(const EntryId& id, std::uint32_t mode, std::string_view from,
                   std::string_view into);
  /// Adds the entry `name` of identity `id`, to be moved into the merge's `into`.
  void add_into(const EntryId& id, std::string_view name);
  /// Adds the removal of the merge's emptied `from`.
  void add_rmdir() { append_rmdir_record(block_); }
  /// Writes the set-aside of the entry `from` of identity `id` as `to`
  /// with one write(2), as write_block() does, before it is moved there;
  /// its journal is kept.
  void write_aside(const EntryId& id, std::string_view from, std::string_view to);
  /// Tells of a merge that the walk began: its journal is kept.
  void note_merged() { changed_ = true; }
  /// Tells of a move that the walk made of the entry `old_name`:
  /// `case_ignored` when its file system takes names that differ only in
  /// case for the same entry, so that the move changed its name on disk
  /// whatever its listing showed. Only a walk told of a move that changed a
  /// name keeps its journal.
  void note_moved(std::string_view old_name, bool case_ignored) {
    changed_ = changed_ || case_ignored || has_capital(old_name);
  }
  /// Writes the block with one write(2) (a part of it may have gone out
  /// already, see kBlockBytes), before the directory's first move.
  /// When it cannot be written, or would take the journal past
  /// kJournalMaxBytes, which no undo reads, warns once that the rest of the
  /// walk cannot be undone, and records nothing more; the journal stays
  /// open, and gets its end when nothing of the block went out.
  void write_block();

  /// At the end of a walk: a journal of a walk that changed no name (see
  /// note_moved()) goes, any other is marked as ended, with the time; every
  /// other journal of the directory is settled (settle_journal()); then only
  /// the newest journals stay. Never throws.
  void finish() noexcept;

  /// Whether the journal is open and being written.
  bool active() const { return fd_ && recording_; }
  /// When its walk started, as its header tells (seconds since 1970).
  std::int64_t start() const { return start_; }
  /// The identity of the working directory, as its header tells.
  const EntryId& cwd() const { return cwd_; }

 private:
  UniqueFd store_;
  UniqueFd fd_;
  std::string name_;
  std::string block_;
  std::uint64_t written_ = 0;  // bytes of the journal so far
  bool changed_ = false;
  bool recording_ = true;  // false once a block could not be written
  bool can_end_ = false;   // nothing of that block went out: the end can follow
  EntryId cwd_;
  EntryId dir_id_;        // of the last dir block
  std::string dir_path_;  // of the last dir block
  std::int64_t start_ = 0;
};

}  // namespace modprep
