#include "read_ahead/pending_dirs.h"

#include <utility>

namespace modprep {

// Each path counts with one byte more, so that empty paths are bounded too.
bool PendingDirs::push(DirJob job) {
  std::size_t need = job.path.size() + 1;
  if (need > limit_) return false;
  // The oldest jobs are the ones the walk reaches last: dropping them leaves
  // those directories for the walk to read itself.
  while (!jobs_.empty() && bytes_ + need > limit_) {
    bytes_ -= jobs_.front().path.size() + 1;
    jobs_.pop_front();
  }
  bytes_ += need;
  jobs_.push_back(std::move(job));
  return true;
}

bool PendingDirs::pop(DirJob& job) {
  if (jobs_.empty()) return false;
  job = std::move(jobs_.back());
  jobs_.pop_back();
  bytes_ -= job.path.size() + 1;
  return true;
}

}  // namespace modprep
