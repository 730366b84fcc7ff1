#include "walk/entry_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/entry_rule.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_note.h"

namespace modprep {

namespace {

// Puts the entry `name` at `i` of the loop's listing in its block: with
// `st` at loop.index, else with its status queried now. False, leaving it
// out, when that query fails.
bool add_to_block(DirLoop& loop, const char* name, std::size_t i, const Status& st) {
  loop.block.push_back({.at = i, .st = {}});
  Status& entry = loop.block.back().st;
  if (i == loop.index) {
    entry = st;
  } else if (query_status(loop.fd, name, AT_SYMLINK_NOFOLLOW, entry) != 0) {
    loop.block.pop_back();
    return false;
  }
  // Of two entries of one lower-case name, the one changed later before
  // this walk moved either takes it; a move changes the change time.
  if (std::binary_search(loop.shared.begin(), loop.shared.end(), i))
    loop.changed.push_back({.id = entry_id(entry), .changed = file_time(entry.st_ctim)});
  return true;
}

// Writes the block of the moves of the loop's directory from `name`, of
// status `st`, at loop.index, on: at most kBlockEntries, each with the
// status it is then moved on. The listing's kind decides: a name it calls
// a link is left out, one whose kind it does not know is put in. One whose
// status cannot be queried now is left to its own turn.
void write_block_from(DirLoop& loop, const char* name, const Status& st) {
  JournalWriter* journal = loop.walk.journal;
  journal->begin_dir(loop.dir_id, journal_way(loop.walk.mover.way(loop.dev)), loop.dir);
  loop.block.clear();
  loop.next_in_block = 0;
  std::size_t i = loop.index;
  const char* at = name;
  for (; at < loop.names + loop.names_size && loop.block.size() < kBlockEntries; ++i) {
    std::size_t len = std::strlen(at);
    if (entry_rule(at, loop.links[i] ? S_IFLNK : S_IFREG) == EntryRule::kMove &&
        add_to_block(loop, at, i, st))
      journal->add_move(entry_id(loop.block.back().st), std::string_view(at, len));
    at += len + 1;
  }
  loop.block_end = i;
  journal->write_block();
}

// The entry of the loop's last block at loop.index, or null.
const BlockEntry* in_block(DirLoop& loop) {
  if (!loop.journaled || loop.index >= loop.block_end) return nullptr;
  // The entries are in the listing's order, as the loop goes.
  while (loop.next_in_block < loop.block.size() && loop.block[loop.next_in_block].at < loop.index)
    ++loop.next_in_block;
  if (loop.next_in_block == loop.block.size() || loop.block[loop.next_in_block].at != loop.index)
    return nullptr;
  return &loop.block[loop.next_in_block];
}

// Whether the file system of the entry `lower` of the loop's directory, of
// status `st`, just moved to that name, takes its upper-case name for the
// same entry: then its listing may give lower-case names that are not the
// names on disk, which the move did change. Found out once per file system,
// by the first name that has a letter; a query that fails otherwise tells
// nothing.
bool ignores_case(DirLoop& loop, const struct stat& st) {
  for (const auto& [dev, ignored] : loop.walk.case_ignored)
    if (dev == st.st_dev) return ignored;
  std::string upper = upper_case(loop.lower);
  if (upper == loop.lower) return false;
  struct stat other;
  bool ignored = false;
  if (fstatat(loop.fd, upper.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0)
    ignored = same_entry(other, st);
  else if (errno != ENOENT)
    return false;
  loop.walk.case_ignored.emplace_back(st.st_dev, ignored);
  return ignored;
}

}  // namespace

const Status* block_status(DirLoop& loop) {
  const BlockEntry* entry = in_block(loop);
  return entry ? &entry->st : nullptr;
}

// The moves go in the journal in blocks of whole records, each before the
// first of its moves, each record with its identity. An entry whose status
// tells another identity than its record, or that its block left out, gets
// a record of its own before its move. A journal that cannot be written
// warns once and records nothing more.
int journal_moves(DirLoop& loop, const char* name, const Status& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return 0;
  if (loop.journaled && loop.index < loop.block_end) {
    const BlockEntry* entry = in_block(loop);
    if (entry && entry_id(entry->st) == entry_id(st)) return 0;
    journal->begin_dir(loop.dir_id, journal_way(loop.walk.mover.way(loop.dev)), loop.dir);
    journal->add_move(entry_id(st), name);
    journal->write_block();
    return 0;
  }
  if (!loop.journaled) {
    // The block takes the directory's own identity, from its descriptor:
    // an entry may have a device of its own (the root of another mount, a
    // btrfs subvolume) wherever the listing gives it.
    Status dir_st;
    if (int err = query_status(loop.fd, "", AT_EMPTY_PATH, dir_st); err != 0) return err;
    loop.journaled = true;
    loop.dir_id = entry_id(dir_st);
    loop.dev = dir_st.st_dev;
  }
  write_block_from(loop, name, st);
  return 0;
}

void note_move(DirLoop& loop, const char* name, const struct stat& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return;
  journal->note_moved(name, !has_capital(name) && ignores_case(loop, st));
}
}  // namespace modprep
