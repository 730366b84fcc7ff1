#include "walk/plan_leftover.h"

#include <fcntl.h>

#include "common/open_dir.h"
#include "common/unique_fd.h"
#include "leftover/leftover_lookup.h"
#include "leftover/leftover_note.h"

namespace modprep {

// Whether another run is at work there cannot be told without taking its
// lock; a walk that meets what a run at work holds leaves it alone.
LeftoverFate leftover_fate(const std::string& dir, const Status& tmp) {
  bool openat2_refused = false;
  UniqueFd fd(open_dir_nofollow(dir, openat2_refused));
  Leftover left = fd ? peek_leftover(fd.get(), dir, tmp) : Leftover{};
  std::string source = leftover_source(left);
  switch (left.kind) {
    case LeftoverKind::kMoved: {
      LeftoverFate fate{.words = "left by " + source + " as " + left.dir + "/" + left.old_name +
                                 ": it would be put back there",
                        .put_back_as = left.dir == dir ? left.old_name : "",
                        .stays = false};
      return fate;
    }
    case LeftoverKind::kSecondName:
      return {"a second name of " + left.other + " that " + source + " left: it would be removed",
              "", false};
    case LeftoverKind::kPlaceholder:
      return {"an empty placeholder that " + source + " left: it would be removed", "", false};
    case LeftoverKind::kUnknown:
      break;
  }
  return {leftover_note(left, tmp), "", true};
}

}  // namespace modprep
