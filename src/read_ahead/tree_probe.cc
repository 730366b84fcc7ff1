#include "read_ahead/tree_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "common/open_dir.h"

namespace modprep {

// Its listing's first buffer and the status of its first kProbeEntries
// entries; not the open, which the listing of its parent made cheap. Reads
// that never waited for the device, however long they took (another thread
// had the processor), count as 0: the thread's voluntary switches tell.
std::chrono::nanoseconds probe_dir(int root, const std::string& path) {
  std::string found;
  UniqueFd fd(open_below(root, path, found));
  if (!fd) return std::chrono::nanoseconds(-1);
  alignas(8) char buf[kListingBytes];
  struct rusage before, after;
  bool switches = getrusage(RUSAGE_THREAD, &before) == 0;
  auto start = std::chrono::steady_clock::now();
  ssize_t n = getdents64(fd.get(), buf, sizeof buf);
  int queried = 0;
  for (ssize_t pos = 0; pos < n && queried < kProbeEntries;) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(buf + pos);
    pos += entry->d_reclen;
    struct statx stx;
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    if (statx(fd.get(), entry->d_name, flags, STATX_TYPE, &stx) == 0) ++queried;
  }
  auto took = std::chrono::steady_clock::now() - start;
  // Without the count, the time alone tells.
  if (switches && getrusage(RUSAGE_THREAD, &after) == 0 && after.ru_nvcsw == before.ru_nvcsw)
    took = took.zero();
  fd.reset();
  return n < 0 ? std::chrono::nanoseconds(-1) : took;
}

long device_read_bytes() {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return usage.ru_inblock * 512;
}

}  // namespace modprep
