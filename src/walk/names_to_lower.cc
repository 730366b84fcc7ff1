#include "walk/names_to_lower.h"

#include <utility>
#include <vector>

#include "common/case_fold.h"
#include "common/entry_rule.h"
#include "common/open_dir.h"
#include "common/unique_fd.h"
#include "walk/dir_entries.h"

namespace modprep {

namespace {

// One count under way: what it found, where it stops, and the directories
// still to read.
struct Counting {
  NamesToLower& found;
  std::size_t bound;
  std::vector<std::string>& pending;
};

// Counts the names of the open directory `fd`, of path `dir`, that the walk
// would change, and adds the subdirectories it would enter to
// counting.pending. Returns whether its listing was read to its end; false
// too once past the bound.
bool count_listing(Counting& counting, int fd, const std::string& dir) {
  return for_each_entry(fd, [&](const char* name, unsigned char d_type) {
    // An entry whose kind cannot be had is the walk's to report.
    mode_t kind = entry_kind(fd, name, d_type);
    EntryRule rule = entry_rule(name, kind);
    if (name[0] == '\0' || kind == 0 || rule != EntryRule::kMove) return true;
    if (has_capital(name) && ++counting.found.count > counting.bound) {
      counting.found.count = counting.bound;
      counting.found.more = true;
      return false;
    }
    if (entered(rule, kind)) counting.pending.push_back(dir + "/" + name);
    return true;
  });
}

}  // namespace

// A directory below `dir` that cannot be opened or read counts for what was
// read of it: the walk meets it and says what became of it.
NamesToLower count_names_to_lower(const std::string& dir, std::size_t bound) {
  NamesToLower found;
  std::vector<std::string> pending;
  Counting counting{.found = found, .bound = bound, .pending = pending};
  bool openat2_refused = false;
  UniqueFd start(open_dir_nofollow(dir, openat2_refused));
  if (!start) return found;
  bool whole = count_listing(counting, start.get(), dir);
  found.read = whole || found.more;
  start.reset();
  if (!whole) return found;
  while (!pending.empty() && !found.more) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    UniqueFd fd(open_dir_nofollow(path, openat2_refused));
    if (fd) count_listing(counting, fd.get(), path);
  }
  return found;
}

}  // namespace modprep
