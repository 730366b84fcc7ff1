// For the tests that hold an entry met against a journal's record of it:
// the record of an entry that had its number before it.
#pragma once

#include "common/entry_id.h"

namespace modprep {

/// Gives `id` a birth time other than its entry's, whether or not its file system gives one.
inline void born_otherwise(EntryId& id) {
  id.born = id.born ? FileTime{id.born->sec, (id.born->nsec + 1) % 1000000000} : FileTime{1, 0};
}

}  // namespace modprep
