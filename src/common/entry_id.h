// What an entry on disk is known by, in the journals and wherever an entry
// met is held against one they record: the one place that says when two
// entries are one.
//
// Device and inode alone are numbers that a later entry may take once an
// entry is deleted; its kind and its birth time, where the file system gives
// one, tell the two apart. An entry a walk moved also has its modification
// time as it was then: where no birth time is given, that tells the entry a
// killed walk left behind from one made since.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace modprep {

/// A time stamp of an entry, or of a journal's record.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

/// The time stamp `ts`.
inline FileTime file_time(const struct timespec& ts) { return {ts.tv_sec, ts.tv_nsec}; }

/// An entry's identity: its numbers, and what tells it from a later entry given the same.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t kind = 0;            // the S_IFMT bits; 0 where not known
  std::optional<FileTime> born;      // where the file system gives it
  std::optional<FileTime> modified;  // of a moved entry, when it was recorded
  bool operator==(const EntryId&) const = default;
};

/// The status of an entry with its birth time, where its file system gives one.
struct Status : stat {
  std::optional<FileTime> born;
};

/// Queries `path` of `dfd` into `out` with statx(2) `flags`; returns 0, or the error.
int query_status(int dfd, const char* path, int flags, Status& out);

/// The identity of the entry of status `st`, with no birth time from a plain `struct stat`.
EntryId entry_id(const struct stat& st);
EntryId entry_id(const Status& st);

/// Whether `a` and `b`, both met by this run, are one entry: kind and birth time agree where known.
bool same_entry(const EntryId& a, const EntryId& b);

/// Whether the entries of status `a` and `b` are one.
inline bool same_entry(const struct stat& a, const struct stat& b) {
  return same_entry(entry_id(a), entry_id(b));
}

/// The first of `ids` that is one entry with `id` (same_entry()), or ids.end().
std::vector<EntryId>::const_iterator find_entry(const std::vector<EntryId>& ids,
                                                const EntryId& id);

/// Whether `met` has the device and inode of `id`: that entry, or one given its number since.
inline bool same_number(const EntryId& id, const struct stat& met) {
  return id.dev == met.st_dev && id.ino == met.st_ino;
}

/// Whether the entry met with status `met` is the one a journal recorded as
/// `recorded`: the same device, inode and kind, and its birth time. Where
/// the record has no birth time (its file system gave none), numbers alone
/// could be a later entry's: a file is taken only with the modification
/// time recorded (a rename, as every walk makes, changes it not; an entry
/// made since has its own), a directory by its number and kind, its entries
/// telling for it (undo_entry.h). A record with neither time is taken for
/// no entry.
bool is_recorded(const EntryId& recorded, const Status& met);

/// Whether the directory met with status `met` is the one a journal
/// recorded as `recorded`: the same device, inode and kind, and its birth
/// time where the record has one. A directory's times change with its
/// entries, so where there is no birth time its entries' own records tell
/// whether they are the walk's.
bool is_recorded_dir(const EntryId& recorded, const Status& met);

}  // namespace modprep
