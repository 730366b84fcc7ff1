// One entry of the walk's directory loop: its status, its journal record,
// its move to its lower-case name, and the warning when the loop ends there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "move/move.h"
#include "walk/repeated_names.h"

namespace modprep {

class JournalWriter;

/// The inode that a listing gives for a name it calls a symbolic link: the
/// walk neither moves nor journals those, and no entry has inode 0.
inline constexpr ino_t kLinkIno = 0;

/// What the walk keeps from one directory to the next: how this run opens
/// and moves, each found out once at the first refusal, the table of names
/// that a listing gives twice, and the buffers of the listing being walked,
/// whose room stays for the next (each is read whole before its
/// subdirectories).
struct Walk {
  Mover mover;
  bool openat2_refused = false;      // by the kernel (ENOSYS) or a filter (EPERM)
  JournalWriter* journal = nullptr;  // none when this walk cannot be undone
  RepeatedNames repeated_names;
  /// Of each file system met, whether it takes names that differ only in
  /// case for the same entry, once a move there has told.
  std::vector<std::pair<dev_t, bool>> case_ignored;
  std::string names;  // the listing, each name followed by a NUL
  /// The listing's inode of each name, kLinkIno for a link: in blocks, so
  /// that a listing of many names is never copied to a larger array.
  std::deque<ino_t> inos;
};

/// One directory's reading loop: the listing it reads, and what it found.
struct DirLoop {
  Walk& walk;
  const std::string& dir;
  int fd;  // the listing's, which owns it
  bool is_start;
  std::string lower;                  // the current entry's lower-case name
  std::vector<std::string>& subdirs;  // lower-cased paths, in the order found
  const char* names;                  // the listing, each name followed by a NUL
  /// The offsets in `names` of the names it gives more than once, and the
  /// first of them not yet reached.
  const std::vector<std::size_t>& repeated;
  std::size_t next_repeated = 0;
  const std::deque<ino_t>& inos;  // of the listing's names, in its order
  std::size_t names_size;         // of the listing, in bytes
  std::size_t index = 0;          // of the current name in the listing
  bool journaled = false;         // whether this directory's moves are in the journal
  dev_t dev = 0;                  // the directory's own device, once journaled
  EntryId dir_id{};               // the directory's identity, once journaled
  /// What the journal recorded of each name it put in, by the name's place
  /// in the listing, once journaled; and the first not yet reached.
  std::deque<std::pair<std::size_t, EntryId>> recorded{};
  std::size_t next_recorded = 0;
  std::string removed{};          // a name of the listing that a leftover's clearing removed
};

/// Handles the name `name`, `len` bytes, at loop.index of the loop's
/// listing: queries its status and, as entry_rule() says, journals and
/// moves it to its lower-case name, noting a directory in loop.subdirs.
/// Returns false, after its warning, when the loop ends there. Throws
/// Unix_error "rename" when the entry is stranded under the temporary name.
bool handle_entry(DirLoop& loop, const char* name, std::size_t len);

/// Warns that the loop of `dir` ended before the end of its listing: `what`
/// happened to `path` (an entry of `dir`, or `dir` itself).
void warn_loop_end(const std::string& dir, std::string_view path, std::string_view what);

}  // namespace modprep
