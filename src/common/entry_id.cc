/*
 * Turns what statx(2) reports into a Status, reduces that to an EntryId, and compares such
 * identities. Entries met in one run are compared leniently, an unknown kind or birth time
 * matching whatever the other side has. An entry held against a journal's record is compared
 * strictly: a birth time on record must be met again.
 */
#include "common/entry_id.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

namespace modprep {

namespace {

struct timespec timespec_of(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

}  // namespace

int query_status(int dfd, const char* path, int flags, Status& out) {
  struct statx stx;
  if (statx(dfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return errno;
  // Reset only once statx has succeeded, so a failed query leaves the caller's status as it was,
  // and a reused one keeps no old birth time.
  out = Status{};
  out.st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out.st_ino = stx.stx_ino;
  out.st_mode = stx.stx_mode;
  out.st_nlink = stx.stx_nlink;
  out.st_uid = stx.stx_uid;
  out.st_gid = stx.stx_gid;
  out.st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  out.st_size = static_cast<off_t>(stx.stx_size);
  out.st_blksize = static_cast<blksize_t>(stx.stx_blksize);
  out.st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
  out.st_atim = timespec_of(stx.stx_atime);
  out.st_mtim = timespec_of(stx.stx_mtime);
  out.st_ctim = timespec_of(stx.stx_ctime);
  // Without its mask bit stx_btime holds no birth time, so born stays empty rather than becoming a
  // false stamp that would count as known.
  if (stx.stx_mask & STATX_BTIME) out.born = file_time(timespec_of(stx.stx_btime));
  return 0;
}

EntryId entry_id(const struct stat& st) {
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .kind = static_cast<std::uint32_t>(st.st_mode & S_IFMT),
          .born = std::nullopt,
          .modified = file_time(st.st_mtim)};
}

EntryId entry_id(const Status& st) {
  // The cast picks the overload for a plain stat; without it this function would call itself
  // without end.
  EntryId id = entry_id(static_cast<const struct stat&>(st));
  id.born = st.born;
  return id;
}

bool same_entry(const EntryId& a, const EntryId& b) {
  // The modification time is left out, as it may change while the entry stays the same.
  return a.dev == b.dev && a.ino == b.ino && (a.kind == 0 || b.kind == 0 || a.kind == b.kind) &&
         (!a.born || !b.born || *a.born == *b.born);
}

std::vector<EntryId>::const_iterator find_entry(const std::vector<EntryId>& ids,
                                                const EntryId& id) {
  return std::find_if(ids.begin(), ids.end(),
                      [&](const EntryId& one) { return same_entry(one, id); });
}

bool is_recorded(const EntryId& recorded, const Status& met) {
  if (recorded.dev != met.st_dev || recorded.ino != met.st_ino ||
      (recorded.kind != 0 && recorded.kind != (met.st_mode & S_IFMT)))
    return false;
  // An empty met.born differs from a recorded one, so the entry is then refused without trying the
  // modification time.
  if (recorded.born) return met.born == recorded.born;
  // A rename changes neither a file's modification time nor what it holds;
  // a directory's changes with its entries, which tell for it (the undo).
  return recorded.modified &&
         (S_ISDIR(met.st_mode) || file_time(met.st_mtim) == *recorded.modified);
}

bool is_recorded_dir(const EntryId& recorded, const Status& met) {
  return recorded.dev == met.st_dev && recorded.ino == met.st_ino && S_ISDIR(met.st_mode) &&
         (!recorded.born || met.born == recorded.born);
}

}  // namespace modprep
