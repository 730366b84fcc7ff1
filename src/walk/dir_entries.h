// Reading the entries of an open directory straight from the kernel, each
// with the kind its listing gives: for the passes that only look at a tree
// before a walk, which need a name and a kind and nothing of a listing's
// stream.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>

#include "common/retry.h"

namespace modprep {

/// Room for the entries of most directories in one read.
inline constexpr std::size_t kEntriesBytes = 32 * 1024;

/// The kind (S_IFMT bits) of entry `name` of `fd`: by `d_type`, else its own status; 0 unknown.
mode_t entry_kind(int fd, const char* name, unsigned char d_type);

/// Calls `each(name, d_type)` for every entry of `fd` ("." and ".." too) while it returns true.
/// Returns false when a read fails (errno set) or `each` stopped it; true at the end.
template <typename Each>
bool for_each_entry(int fd, Each each) {
  alignas(8) char buf[kEntriesBytes];
  for (;;) {
    ssize_t n = repeat_interrupted([&] { return getdents64(fd, buf, sizeof buf); });
    if (n <= 0) return n == 0;
    for (ssize_t pos = 0; pos < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + pos);
      pos += entry->d_reclen;
      if (!each(static_cast<const char*>(entry->d_name), entry->d_type)) return false;
    }
  }
}

}  // namespace modprep
