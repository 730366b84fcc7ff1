#include "walk/taken_name.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "common/warning.h"
#include "journal/journal_writer.h"
#include "leftover/merge_leftover.h"
#include "walk/merge.h"
#include "walk/pair_decision.h"
#include "walk/set_aside.h"

namespace modprep {

namespace {

// The change time that a journal block of the loop's directory took for
// the entry of status `st`, or none when it kept none: only an entry whose
// lower-case name another of the listing has is kept.
const FileTime* recorded_change(const DirLoop& loop, const Status& st) {
  for (const ChangedBefore& entry : loop.changed)
    if (same_entry(entry.id, entry_id(st))) return &entry.changed;
  return nullptr;
}

// Removes, once a walk, the placeholder that a walk killed between it and
// its set-aside's move left in its set-aside directory: it would look like
// the file set aside, emptied, and this walk may decide the pair otherwise.
void clear_killed_walks_placeholder(SetAside& aside) {
  if (aside.looked_back) return;
  aside.looked_back = true;
  std::string left;
  if (int err = clear_aside_placeholder(left); err != 0)
    warn(with_reason(shown_path(left) + ": made by modprep on its way and left there", err));
}

// Decides between the entry `name` of status `st` and the entry `there`
// under its lower-case name by their change times, and sets the earlier
// aside; `taken` starts the warning of a pair kept.
Taken set_earlier_aside(DirLoop& loop, const char* name, const Status& st, const Status& there,
                        const std::string& taken) {
  SetAside& aside = loop.walk.aside;
  clear_killed_walks_placeholder(aside);
  PairTimes times{changed_before(aside, st, recorded_change(loop, st)),
                  changed_before(aside, there, recorded_change(loop, there)),
                  aside.journal->cwd().dev};
  PairDecision decision = decide_pair(st, there, &times);
  if (decision.end == PairEnd::kBothKept) {
    warn(taken + ", and " + decision.why + "; both keep their names");
    return Taken::kDone;
  }
  bool this_one = decision.end == PairEnd::kSetAsideEntry;
  int err = set_aside(loop.walk.mover, aside, loop.fd, loop.dir,
                      this_one ? name : loop.lower.c_str(), this_one ? st : there);
  if (err != 0) {
    warn(with_reason(taken + ", and the older cannot be set aside", err) +
         "; both keep their names");
    return Taken::kDone;
  }
  return this_one ? Taken::kDone : Taken::kFreed;
}

}  // namespace

// A directory merged into is walked later with what came into it; a pair
// decided by a set-aside warns of nothing.
Taken meet_taken_name(DirLoop& loop, const char* name, const Status& st) {
  Status there;
  bool met = query_status(loop.fd, loop.lower.c_str(), AT_SYMLINK_NOFOLLOW, there) == 0;
  if (met && decide_pair(st, there).end == PairEnd::kMerge) {
    merge_dirs(loop.walk.mover, loop.walk.aside, loop.fd, loop.dir, name, st, loop.lower.c_str());
    return Taken::kDone;
  }
  std::string taken = shown_path(loop.dir + "/" + name) + ": not renamed: " +
                      shown_path(loop.dir + "/" + loop.lower) + " already exists";
  if (met && set_aside_decides(loop.walk.aside, st, there))
    return set_earlier_aside(loop, name, st, there, taken);
  warn(taken + "; both keep their names");
  return Taken::kDone;
}

}  // namespace modprep
