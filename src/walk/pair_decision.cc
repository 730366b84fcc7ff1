#include "walk/pair_decision.h"

#include "walk/set_aside.h"

namespace modprep {

namespace {

// A kind in a player's words, with its article.
const char* kind_words(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISREG(mode)) return "a file";
  return "a special file";
}

bool dir_or_link(const struct stat& st) { return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode); }

}  // namespace

// Two directories are merged; of two entries neither a directory nor a
// link, the one changed later takes the name. Every other pair keeps its
// names: one entry replacing another would lose it.
PairDecision decide_pair(const struct stat& entry, const struct stat& holder,
                         const PairTimes* times) {
  if (S_ISDIR(entry.st_mode) && S_ISDIR(holder.st_mode)) return {PairEnd::kMerge};
  PairDecision kept{PairEnd::kBothKept, kind_words(holder.st_mode), "only two folders are merged"};
  if (!times || dir_or_link(entry) || dir_or_link(holder)) return kept;
  kept.by_times = true;
  switch (later_of(entry, times->entry, holder, times->holder, times->cwd_dev)) {
    case Later::kFirst:
      return {PairEnd::kSetAsideHolder, kept.holder, "", true};
    case Later::kSecond:
      return {PairEnd::kSetAsideEntry, kept.holder, "", true};
    case Later::kNeither:
      kept.why = "neither is newer";
      return kept;
    case Later::kOtherDevice:
      kept.why = "the older cannot be set aside from another drive";
      return kept;
  }
  return kept;
}

}  // namespace modprep
