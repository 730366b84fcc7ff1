// Where the journals of walks are kept, and the journal a walk writes:
// $XDG_STATE_HOME/modprep/, by default $HOME/.local/state/modprep/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace modprep {

/// The journals kept of one working directory; the oldest go first.
inline constexpr std::size_t kJournalsPerDir = 10;
/// The journals kept in all, and their bytes in all; the oldest go first.
inline constexpr std::size_t kJournalsInAll = 100;
inline constexpr std::uint64_t kStoreBytes = 64ull << 20;
/// The most bytes of records a walk holds before it writes them: a
/// directory whose records are more takes one write per this many bytes.
inline constexpr std::size_t kBlockBytes = 64 << 10;
/// A journal larger than this is not read.
inline constexpr std::uint64_t kJournalMaxBytes = 256ull << 20;

/// The store's path from the environment: $XDG_STATE_HOME/modprep when that
/// is an absolute path, else $HOME/.local/state/modprep when HOME is one;
/// empty when neither is.
std::string journal_store_path();

/// Opens the store, making every missing directory below $XDG_STATE_HOME
/// (or $HOME) with mode 0700 when `create`, without following a symbolic
/// link in any of them. The store must belong to this user. Returns the
/// descriptor, or -1 with `why` set to the reason for a warning (errno
/// ENOENT when it does not exist and `create` is false).
int open_journal_store(bool create, std::string& why);

/// The names of the journals in `store` of the working directory `dev` and
/// `ino` (from their names alone), the newest first.
std::vector<std::string> journals_of(int store, std::uint64_t dev, std::uint64_t ino);

/// Whether the journal `fd` is locked by a run at work: false once its run
/// has ended, however it ended. Takes no lock of its own.
bool journal_in_use(int fd);

/// A journal of `store` as read from `name`: made by this user, a regular
/// file of at most kJournalMaxBytes, opened without following a link.
struct StoredJournal {
  int fd = -1;  // open for reading and appending; -1 if it could not be read
  std::uint64_t size = 0;
  std::string bytes;  // read_stored_journal() only
  std::string why;    // why it could not be read
};
/// Opens the journal `name` of `store` and checks it, reading none of it.
StoredJournal open_stored_journal(int store, const std::string& name);
/// Opens the journal `name` of `store`, checks it and reads it whole.
StoredJournal read_stored_journal(int store, const std::string& name);

/// Appends `record` (whole lines) to the journal `fd` with one write.
/// Returns false with errno set.
bool append_record(int fd, std::string_view record);

/// The journal of the walk running now: made exclusively with mode 0600
/// and locked (flock) for as long as it is open, so that a later run knows
/// whether its walk is still at work.
class JournalWriter {
 public:
  JournalWriter() = default;
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  /// Makes the journal of a walk of the working directory and writes its
  /// header. Returns false, with
  /// `why` set for a warning, when none can be made.
  bool create(std::string& why);

  /// Starts the record block of the directory `path` on `dev`.
  void begin_dir(std::uint64_t dev, JournalWay way, std::string_view path);
  /// Adds the entry `name`, inode `ino`, to the block.
  void add_move(std::uint64_t ino, std::string_view name);
  /// Writes the block with one write(2) (a part of it may have gone out
  /// already, see kBlockBytes), before the directory's first move.
  /// When it cannot be written, warns once that the rest of the walk cannot
  /// be undone, and records nothing more.
  void write_block();

  /// At the end of a walk: a journal of a walk that changed no name goes,
  /// any other is marked as ended; then only the newest journals stay.
  /// Never throws.
  void finish() noexcept;

  /// Whether the journal is open and being written.
  bool active() const { return fd_ >= 0; }

 private:
  int store_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string block_;
  bool changed_ = false;
  std::uint64_t dev_ = 0, ino_ = 0;  // of the working directory
};

/// The time `seconds` as local date and time, "YYYY-MM-DD HH:MM:SS".
std::string journal_date(std::int64_t seconds);

}  // namespace modprep
