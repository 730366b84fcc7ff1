#include "walk/entry_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/entry_rule.h"
#include "journal/journal_writer.h"
#include "leftover/leftover_note.h"

namespace modprep {

namespace {

// The identity that the journal records for the entry `name` of the loop's
// directory at `i` of its listing, and its change time: from a status
// query of its own, or, where that fails, the listing's inode on the
// directory's device alone.
RecordedEntry recorded_entry(DirLoop& loop, const char* name, std::size_t i) {
  Status st;
  if (query_status(loop.fd, name, AT_SYMLINK_NOFOLLOW, st) == 0)
    return {.at = i, .id = entry_id(st), .changed = file_time(st.st_ctim)};
  return {.at = i,
          .id = {.dev = loop.dev, .ino = loop.inos[i], .kind = 0, .born = {}, .modified = {}},
          .changed = {}};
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

// The moves go in the journal in one write, or for a large directory in
// parts of whole records, all before the first move, each with its
// identity. An entry whose status tells another identity than its record,
// or that the listing called a link, gets its own record before its move.
// A journal that cannot be written warns once and records nothing more.
int journal_moves(DirLoop& loop, const char* name, const Status& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return 0;
  EntryId id = entry_id(st);
  if (loop.journaled) {
    // The records are in the listing's order, as the loop goes.
    auto& recorded = loop.recorded;
    while (loop.next_recorded < recorded.size() && recorded[loop.next_recorded].at < loop.index)
      ++loop.next_recorded;
    if (loop.next_recorded < recorded.size() && recorded[loop.next_recorded].at == loop.index &&
        recorded[loop.next_recorded].id == id)
      return 0;
    journal->begin_dir(loop.dir_id, journal_way(loop.walk.mover.way(loop.dir_id.dev)), loop.dir);
    journal->add_move(id, name);
    journal->write_block();
    return 0;
  }
  // The block takes the directory's own identity, from its descriptor: an
  // entry may have a device of its own (the root of another mount, a btrfs
  // subvolume) wherever the listing gives it.
  Status dir_st;
  if (int err = query_status(loop.fd, "", AT_EMPTY_PATH, dir_st); err != 0) return err;
  loop.journaled = true;
  loop.dir_id = entry_id(dir_st);
  loop.dev = dir_st.st_dev;
  journal->begin_dir(loop.dir_id, journal_way(loop.walk.mover.way(loop.dev)), loop.dir);
  std::size_t i = loop.index;
  for (const char* at = name; at < loop.names + loop.names_size; ++i) {
    std::size_t len = std::strlen(at);
    // The listing's kind: a name it calls a link is left out, one whose kind
    // it does not know is put in.
    ino_t ino = loop.inos[i];
    if (entry_rule(at, ino == kLinkIno ? S_IFLNK : S_IFREG) == EntryRule::kMove) {
      loop.recorded.push_back(i == loop.index
                                  ? RecordedEntry{.at = i, .id = id, .changed = file_time(st.st_ctim)}
                                  : recorded_entry(loop, at, i));
      journal->add_move(loop.recorded.back().id, std::string_view(at, len));
    }
    at += len + 1;
  }
  journal->write_block();
  return 0;
}

void note_move(DirLoop& loop, const char* name, const struct stat& st) {
  JournalWriter* journal = loop.walk.journal;
  if (!journal || !journal->active()) return;
  journal->note_moved(name, !has_capital(name) && ignores_case(loop, st));
}


}  // namespace modprep
