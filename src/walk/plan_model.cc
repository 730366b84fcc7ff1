#include "walk/plan_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/entry_id.h"
#include "common/open_dir.h"
#include "common/unique_fd.h"
#include "walk/dir_entries.h"

namespace modprep {

// The listing is read as the walk reads it: to its end, to an empty name or
// to a read error. A name given more than once takes its first entry.
ModelDir& read_model_dir(ModelEntry& entry, bool& openat2_refused) {
  if (entry.dir) return *entry.dir;
  entry.dir = std::make_unique<ModelDir>();
  ModelDir& dir = *entry.dir;
  UniqueFd fd(open_dir_nofollow(entry.disk, openat2_refused));
  if (!fd) {
    dir.open_err = errno;
    return dir;
  }
  // Without search permission no entry's status can be queried.
  struct stat st;
  if (fstatat(fd.get(), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) dir.query_err = errno;
  bool whole = for_each_entry(fd.get(), [&](const char* name, unsigned char d_type) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
    if (name[0] == '\0') {
      dir.empty_name = true;
      return false;
    }
    auto e = std::make_unique<ModelEntry>();
    e->name = name;
    e->disk = entry.disk + "/" + name;
    e->kind = entry_kind(fd.get(), name, d_type);
    if (!dir.by_name.emplace(e->name, e.get()).second)
      ++dir.times.try_emplace(e->name, 1).first->second;
    dir.entries.push_back(std::move(e));
    return true;
  });
  if (!whole && !dir.empty_name) dir.read_err = errno;
  return dir;
}

void move_into(ModelDir& into, std::unique_ptr<ModelEntry>& slot) {
  into.by_name.emplace(slot->name, slot.get());
  into.entries.push_back(std::move(slot));
}

void drop_entry(ModelDir& dir, const ModelEntry* e) {
  if (auto it = dir.by_name.find(e->name); it != dir.by_name.end() && it->second == e)
    dir.by_name.erase(it);
  for (std::unique_ptr<ModelEntry>& slot : dir.entries)
    if (slot.get() == e) slot.reset();
}

// Nothing is moved before the walk: the change times on the disk now are
// those the walk would take from before its moves.
bool model_pair(const ModelEntry& entry, const ModelEntry& holder, std::uint64_t cwd_dev,
                PairDecision& decision) {
  Status e, h;
  if (query_status(AT_FDCWD, entry.disk.c_str(), AT_SYMLINK_NOFOLLOW, e) != 0 ||
      query_status(AT_FDCWD, holder.disk.c_str(), AT_SYMLINK_NOFOLLOW, h) != 0)
    return false;
  PairTimes times{file_time(e.st_ctim), file_time(h.st_ctim), cwd_dev};
  decision = decide_pair(e, h, &times);
  return true;
}

ModelEntry* holder_of(const ModelDir& dir, const std::string& name) {
  auto it = dir.by_name.find(name);
  return it == dir.by_name.end() ? nullptr : it->second;
}

// Each move passes through the temporary name in the working directory, so
// both directories must take new names.
int rename_refusal(ModelDir& dir, const std::string& disk) {
  if (dir.write_err >= 0) return dir.write_err;
  dir.write_err = 0;
  for (const char* path : {disk.c_str(), "."})
    if (dir.write_err == 0 && faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0)
      dir.write_err = errno;
  return dir.write_err;
}

}  // namespace modprep
