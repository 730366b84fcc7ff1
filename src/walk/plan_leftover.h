// What a lowercasing walk would do with an entry it finds under the
// temporary name, as the journals tell it (leftover/leftover_lookup.h),
// read without a lock: for the lowercasing plan.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/entry_id.h"

namespace modprep {

/// What would become of a leftover.
struct LeftoverFate {
  std::string words;        // what it is and what the walk would do with it
  std::string put_back_as;  // the name in its own directory it would be put back as, or ""
  bool stays = false;       // it would stay as it is
};

/// The fate of `tmp` under the temporary name of `dir`, its path on the disk now, as if no
/// other run were at work there.
LeftoverFate leftover_fate(const std::string& dir, const Status& tmp);

}  // namespace modprep
