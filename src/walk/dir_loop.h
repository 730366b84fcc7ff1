// What the walk keeps from one directory to the next, and what one
// directory's loop over its listing holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/entry_id.h"
#include "move/move.h"
#include "walk/repeated_names.h"
#include "walk/set_aside.h"
#include "walk/shared_lower.h"

namespace modprep {

class JournalWriter;

/// What the walk keeps from one directory to the next, each way found out once at its refusal.
struct Walk {
  Mover mover;
  bool openat2_refused = false;      // by the kernel (ENOSYS) or a filter (EPERM)
  JournalWriter* journal = nullptr;  // none when this walk cannot be undone
  RepeatedNames repeated_names;
  std::vector<std::pair<dev_t, bool>> case_ignored;  // of each file system, once a move told
  std::string names;       // the listing, each name followed by a NUL; its room kept for the next
  std::vector<bool> links;  // whether the listing called each name a link
  SharedLowerNames shared_lower;
  SetAside aside;
};

/// An entry of the journal block last written for a loop: its place in the
/// listing and the status recorded, which its move then acts on.
struct BlockEntry {
  std::size_t at;
  Status st;
};

/// An entry whose lower-case name another of its listing has: its identity,
/// and its change time as its journal block took it, before this walk moved it.
struct ChangedBefore {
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
  const std::vector<bool>& links;            // of the listing's names, in its order
  const std::vector<std::size_t>& shared;    // places of the names whose lower-case form another has
  std::size_t names_size;                    // of the listing, in bytes
  std::size_t index = 0;                     // of the current name in the listing
  bool journaled = false;                    // whether this directory's moves are in the journal
  dev_t dev = 0;                             // the directory's own device, once journaled
  EntryId dir_id{};                          // the directory's identity, once journaled
  std::vector<BlockEntry> block{};           // of the last block, in the listing's order
  std::size_t next_in_block = 0;             // the first of those not yet reached
  std::size_t block_end = 0;                 // the place in the listing after the block's last
  std::vector<ChangedBefore> changed{};      // of the entries at `shared`, as their blocks took them
  std::string removed{};                     // a name of the listing a leftover's clearing removed
};

}  // namespace modprep
