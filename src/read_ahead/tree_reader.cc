#include "read_ahead/tree_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "common/entry_rule.h"
#include "common/open_dir.h"
#include "read_ahead/tree_probe.h"

namespace modprep {

namespace {

// The subdirectories that one read of a directory found and has not pushed
// yet, and, for the probe, the first kProbeDirs it pushed.
struct FoundDirs {
  std::vector<DirJob> jobs;
  std::size_t bytes = 0;
  std::vector<std::string>* first = nullptr;
};

// Whether the open directory `fd` lies on the root's mount.
bool on_root_mount(const TreeReader& reader, int fd) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &stx) != 0) return false;
  if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != reader.root_dev) return false;
  return !reader.have_mount ||
         ((stx.stx_mask & STATX_MNT_ID) && stx.stx_mnt_id == reader.root_mount);
}

// Opens the directory of `job`, `found` getting its path as opened; none
// when it cannot be opened or lies on another mount (closed again then).
UniqueFd open_job(const TreeReader& reader, const DirJob& job, std::string& found) {
  UniqueFd fd(open_below(reader.root.get(), job.path, found));
  if (fd && !on_root_mount(reader, fd.get())) fd.reset();
  return fd;
}

// Pushes what `found` holds, noting the first kProbeDirs for the probe.
void push_found(PendingWork& work, FoundDirs& found) {
  for (const DirJob& job : found.jobs)
    if (found.first && found.first->size() < kProbeDirs) found.first->push_back(job.path);
  found.bytes = 0;
  work.push(found.jobs);
}

// Where one read of a listing stands: the directory it reads, its share of
// the entries, and the place of the next entry in the listing.
struct ListingRead {
  int fd;
  const std::string& dir;
  int share;
  int shares;
  long place = 0;
};

// Queries the status of the entries of the listing bytes `buf`, `n` of
// them, read as `read` says: those of its share. Adds to `found` the
// subdirectories the walk will enter, and pushes them when they grow large.
// An entry whose status cannot be queried is left to the walk.
void query_entries(TreeReader& reader, ListingRead& read, const char* buf, ssize_t n,
                   FoundDirs& found) {
  for (ssize_t pos = 0; pos < n && !reader.work.stopped();) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(buf + pos);
    pos += entry->d_reclen;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (read.place++ % read.shares != read.share) continue;
    struct statx stx;
    if (statx(read.fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE,
              &stx) != 0)
      continue;
    reader.counts.entries.fetch_add(1, std::memory_order_relaxed);
    // Only what the walk enters; it never gets into a mount point.
    bool mount_point = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
                       makedev(stx.stx_dev_major, stx.stx_dev_minor) != reader.root_dev;
    if (!entered(entry_rule(name, stx.stx_mode, mount_point), stx.stx_mode)) continue;
    std::string path = read.dir.empty() ? std::string(name) : read.dir + "/" + name;
    found.bytes += path.size() + 1;
    found.jobs.push_back({std::move(path)});
    // Long paths in a large directory: pushed before they pass what the
    // stack holds anyway.
    if (found.bytes > kPendingBytes / 4) push_found(reader.work, found);
  }
}

}  // namespace

// The root may be open all the same when its status cannot be had.
bool TreeReader::open_root() {
  root.reset(openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statx stx;
  if (!root || statx(root.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &stx) != 0)
    return false;
  root_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  have_mount = stx.stx_mask & STATX_MNT_ID;
  root_mount = stx.stx_mnt_id;
  return true;
}

// The subdirectories are pushed in the order found, so that the last found
// is read first, as the walk enters it first; `first_subdirs` gets the first
// kProbeDirs, for the probe. A directory that cannot be opened, or lies on
// another mount, is left to the walk; a failed read ends its reading.
//
// A directory of more than one listing buffer is shared out: one job per
// thread, share j of them from 1, queries every entry whose place in the
// listing modulo the threads is j; this one takes those of 0. (Renames
// during the reads may shift an entry into another share: it is then
// queried twice, or left to the walk.)
void TreeReader::read_dir(const DirJob& job, std::vector<std::string>* first_subdirs) {
  std::string dir;
  FoundDirs found;
  found.first = first_subdirs;
  UniqueFd fd = open_job(*this, job, dir);
  if (!fd) return;
  alignas(8) char buf[kListingBytes];
  ListingRead read{.fd = fd.get(), .dir = dir, .share = job.share, .shares = job.shares};
  while (!work.stopped()) {
    ssize_t n = getdents64(fd.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 && job.share == 0) counts.dirs.fetch_add(1, std::memory_order_relaxed);
      break;
    }
    if (read.place == 0 && read.shares == 1 && threads > 1 && !first_subdirs &&
        static_cast<std::size_t>(n) > sizeof buf / 2) {
      read.shares = threads;
      std::vector<DirJob> others;
      for (int j = read.shares - 1; j >= 1; --j) others.push_back({dir, j, read.shares});
      work.push(others);
    }
    query_entries(*this, read, buf, n, found);
    if (!found.jobs.empty()) push_found(work, found);
  }
}

}  // namespace modprep
