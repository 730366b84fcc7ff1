// What the walk keeps from one directory to the next, and what one
// directory's loop over its listing holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "move/move.h"
#include "walk/repeated_names.h"
#include "walk/set_aside.h"

namespace modprep {

class JournalWriter;

/// The inode a listing gives for a name it calls a link, which no entry has: left out of the walk.
inline constexpr ino_t kLinkIno = 0;

/// What the walk keeps from one directory to the next, each way found out once at its refusal.
struct Walk {
  Mover mover;
  bool openat2_refused = false;      // by the kernel (ENOSYS) or a filter (EPERM)
  JournalWriter* journal = nullptr;  // none when this walk cannot be undone
  RepeatedNames repeated_names;
  std::vector<std::pair<dev_t, bool>> case_ignored;  // of each file system, once a move told
  std::string names;       // the listing, each name followed by a NUL; its room kept for the next
  std::deque<ino_t> inos;  // each name's inode (kLinkIno: a link), in blocks: never copied to grow
  SetAside aside;
};

/// An entry of a directory's journal block: its place in the listing, its
/// identity, and its change time then, before this walk moved it.
struct RecordedEntry {
  std::size_t at;
  EntryId id;
  FileTime changed;
};

/// One directory's reading loop: the listing it reads, and what it found.
struct DirLoop {
  Walk& walk;
  const std::string& dir;
  int fd;  // the listing's, which owns it
  bool is_start;
  std::string lower;                         // the current entry's lower-case name
  std::vector<std::string>& subdirs;         // lower-cased paths, in the order found
  const char* names;                         // the listing, each name followed by a NUL
  const std::vector<std::size_t>& repeated;  // offsets in `names` of the names given twice
  std::size_t next_repeated = 0;             // the first of those not yet reached
  const std::deque<ino_t>& inos;             // of the listing's names, in its order
  std::size_t names_size;                    // of the listing, in bytes
  std::size_t index = 0;                     // of the current name in the listing
  bool journaled = false;                    // whether this directory's moves are in the journal
  dev_t dev = 0;                             // the directory's own device, once journaled
  EntryId dir_id{};                          // the directory's identity, once journaled
  std::deque<RecordedEntry> recorded{};      // what the journal holds, by place
  std::size_t next_recorded = 0;             // the first of those not yet reached
  std::string removed{};                     // a name of the listing a leftover's clearing removed
};

}  // namespace modprep
