#include "leftover/merge_leftover.h"

#include <fcntl.h>

#include <optional>
#include <vector>

#include "journal/journal_index.h"
#include "journal/journal_store.h"
#include "leftover/leftover_lookup.h"

namespace modprep {

namespace {

// Whether the merges of the last directory of `index`, the journal `fd`,
// hold the into record of `entry` under `name`, moved from `from` into
// `into`: only there can a walk that stopped have been merging.
bool records_entry(int fd, const JournalIndex& index, const std::string& from,
                   const std::string& into, const std::string& name, const Status& entry) {
  std::vector<JournalRecord> steps;
  if (index.dirs.empty() || !read_dir_merges(fd, index.dirs.back(), steps)) return false;
  const JournalRecord* merge = nullptr;
  for (const JournalRecord& step : steps) {
    if (step.kind == JournalRecord::Kind::kMerge) merge = &step;
    if (step.kind == JournalRecord::Kind::kInto && merge && merge->path == from &&
        merge->into == into && step.old_name == name && is_recorded(step.id, entry))
      return true;
  }
  return false;
}

}  // namespace

bool is_merge_placeholder(const std::string& from, const std::string& into,
                          const std::string& name, const Status& entry, const struct stat& there) {
  if (S_ISDIR(entry.st_mode) || !S_ISREG(there.st_mode) || !placeholder_like(there)) return false;
  Status cwd;
  std::string why;
  UniqueFd store = open_journal_store(false, why);
  if (!store || query_status(AT_FDCWD, ".", 0, cwd) != 0) return false;
  for (const std::string& journal : journals_of(store.get(), entry_id(cwd))) {
    StoredJournal stored = open_stored_journal(store.get(), journal);
    if (!stored.fd || is_own_journal(stored.fd.get())) continue;
    std::string error;
    std::optional<JournalIndex> index = index_journal(stored.fd.get(), error);
    if (!index || index->ended || index->undo_start || !is_recorded_dir(index->cwd_id, cwd))
      continue;
    // The newest walk that did not end is the one that may have stopped here.
    return there.st_ctime >= index->start &&
           records_entry(stored.fd.get(), *index, from, into, name, entry);
  }
  return false;
}

}  // namespace modprep
