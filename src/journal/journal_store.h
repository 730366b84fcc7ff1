// Where the journals of walks are kept, and how one is found and opened
// there: $XDG_STATE_HOME/modprep/, by default $HOME/.local/state/modprep/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/entry_id.h"
#include "common/unique_fd.h"

namespace modprep {

/// A journal larger than this is not read.
inline constexpr std::uint64_t kJournalMaxBytes = 256ull << 20;

/// The ending of every journal's name.
inline constexpr std::string_view kJournalSuffix = ".journal";

/// The store's path from the environment: $XDG_STATE_HOME/modprep when that
/// is an absolute path, else $HOME/.local/state/modprep when HOME is one;
/// empty when neither is.
std::string journal_store_path();

/// Opens the store, making every missing directory of it and of the path
/// of $XDG_STATE_HOME (not of $HOME) with mode 0700 when `create`, without
/// following a symbolic link below $XDG_STATE_HOME (or $HOME). The store must belong to this user. Returns the
/// descriptor, or none with `why` set to the reason for a warning (errno
/// ENOENT when it does not exist and `create` is false).
UniqueFd open_journal_store(bool create, std::string& why);

/// A journal of the store as its name, "DEV-INO-SECONDS.NANOSECONDS-PID.journal",
/// tells it: the working directory of its walk and when that walk started.
struct StoredName {
  EntryId cwd;
  std::uint64_t seconds = 0, nanoseconds = 0;
  std::string name;
  std::uint64_t size = 0;  // of the file, when listed
};

/// Every journal of `store` that is a regular file, the newest first; none
/// when the store cannot be listed.
std::vector<StoredName> list_journals(int store);

/// The names of the journals in `store` of the working directory `cwd`
/// (from their names alone), the newest first.
std::vector<std::string> journals_of(int store, const EntryId& cwd);

/// Notes the identity of the journal open as `fd` as this run's own, so that
/// is_own_journal() tells it by the file, not by its name, also once its
/// descriptor has been closed; -1 forgets it.
void note_own_journal(int fd);

/// Whether the journal open as `fd` is the one note_own_journal() noted.
bool is_own_journal(int fd);

/// A journal of `store` as opened from `name`: made by this user, a regular
/// file of at most kJournalMaxBytes, opened without following a link.
struct StoredJournal {
  UniqueFd fd;  // open for reading (and appending, unless read only); none if it could not be
  std::uint64_t size = 0;
  std::string why;  // why it could not be opened
};
/// Opens the journal `name` of `store` and checks it, reading none of it; only to read if asked.
StoredJournal open_stored_journal(int store, const std::string& name, bool read_only = false);

/// The time `seconds` as local date and time, "YYYY-MM-DD HH:MM:SS".
std::string journal_date(std::int64_t seconds);

}  // namespace modprep
