#include "leftover/merge_leftover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <vector>

#include "journal/journal_dir.h"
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

// The last aside record of the merges of the last directory of `index`,
// the journal `fd`, where a walk that stopped was; none when it has none.
std::optional<JournalRecord> last_aside(int fd, const JournalIndex& index) {
  std::vector<JournalRecord> steps;
  if (index.dirs.empty() || !read_dir_merges(fd, index.dirs.back(), steps)) return {};
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (it->kind == JournalRecord::Kind::kAside) return *it;
  return {};
}

// The index of the newest journal of the store of a walk of the working
// directory that did not end, open as `fd`; none when there is none.
std::optional<JournalIndex> newest_unended(UniqueFd& fd) {
  Status cwd;
  std::string why;
  UniqueFd store = open_journal_store(false, why);
  if (!store || query_status(AT_FDCWD, ".", 0, cwd) != 0) return {};
  for (const std::string& journal : journals_of(store.get(), entry_id(cwd))) {
    StoredJournal stored = open_stored_journal(store.get(), journal);
    if (!stored.fd || is_own_journal(stored.fd.get())) continue;
    std::string error;
    std::optional<JournalIndex> index = index_journal(stored.fd.get(), error);
    if (!index || index->ended || index->undo_start || !is_recorded_dir(index->cwd_id, cwd))
      continue;
    fd = std::move(stored.fd);
    return index;
  }
  return {};
}

}  // namespace

int clear_aside_placeholder(std::string& to) {
  UniqueFd fd;
  std::optional<JournalIndex> index = newest_unended(fd);
  std::optional<JournalRecord> aside = index ? last_aside(fd.get(), *index) : std::nullopt;
  // A walk at work holds its journal from its start to its end: its
  // placeholder is the one its move is about to be renamed onto.
  if (!aside || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return 0;
  to = aside->into;
  UniqueFd dir = open_journal_dir(to.substr(0, to.rfind('/')));
  std::string leaf = to.substr(to.rfind('/') + 1);
  Status there;
  if (!dir || query_status(dir.get(), leaf.c_str(), AT_SYMLINK_NOFOLLOW, there) != 0 ||
      !S_ISREG(there.st_mode) || !placeholder_like(there) || there.st_ctime < index->start ||
      is_recorded(aside->id, there))
    return 0;
  return unlinkat(dir.get(), leaf.c_str(), 0) == 0 ? 0 : errno;
}

bool is_merge_placeholder(const std::string& from, const std::string& into,
                          const std::string& name, const Status& entry, const struct stat& there) {
  if (S_ISDIR(entry.st_mode) || !S_ISREG(there.st_mode) || !placeholder_like(there)) return false;
  UniqueFd fd;
  std::optional<JournalIndex> index = newest_unended(fd);
  // The newest walk that did not end is the one that may have stopped here.
  return index && there.st_ctime >= index->start &&
         records_entry(fd.get(), *index, from, into, name, entry);
}

}  // namespace modprep
