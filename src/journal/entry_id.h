// What an entry on disk is known by, in the journals and wherever an entry
// met is held against one they record: the one place that says when two
// entries are one.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace modprep {

/// The identity of an entry: its device and inode.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

/// The identity of the entry whose status is `st`.
inline EntryId entry_id(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

/// Whether `a` and `b` are the identities of one entry.
inline bool same_entry(const EntryId& a, const EntryId& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

/// Whether the entries of status `a` and `b` are one.
inline bool same_entry(const struct stat& a, const struct stat& b) {
  return same_entry(entry_id(a), entry_id(b));
}

}  // namespace modprep
