#include "walk/pair_decision.h"

namespace modprep {

namespace {

// A kind in a player's words, with its article.
const char* kind_words(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISREG(mode)) return "a file";
  return "a special file";
}

}  // namespace

// Two directories are merged. Every other pair keeps its names: one entry
// replacing another would lose it.
//
// The set-aside of one of two files plugs in here.
PairDecision decide_pair(const struct stat& entry, const struct stat& holder) {
  if (S_ISDIR(entry.st_mode) && S_ISDIR(holder.st_mode)) return {PairEnd::kMerge, ""};
  return {PairEnd::kBothKept, std::string("that name is taken by ") + kind_words(holder.st_mode) +
                                  ", and only two folders are merged"};
}

}  // namespace modprep
