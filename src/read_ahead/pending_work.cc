#include "read_ahead/pending_work.h"

#include <utility>

namespace modprep {

void PendingWork::push(std::vector<DirJob>& jobs) {
  std::lock_guard<std::mutex> hold(lock_);
  for (DirJob& job : jobs) pending_.push(std::move(job));
  jobs.clear();
  changed_.notify_all();
}

// Waits while no job is pending and another thread is busy: that one may
// push more. Done is nothing pending and no thread busy.
bool PendingWork::take(DirJob& job) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return stopped() || !pending_.empty() || busy_ == 0; });
  if (stopped() || !pending_.pop(job)) {
    // Done or stopped: the other threads that wait see it too.
    changed_.notify_all();
    return false;
  }
  ++busy_;
  return true;
}

void PendingWork::done() {
  std::lock_guard<std::mutex> hold(lock_);
  if (--busy_ == 0 && pending_.empty()) changed_.notify_all();
}

bool PendingWork::wait_for(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!stopped()) changed_.wait_for(hold, time);
  return stopped();
}

void PendingWork::stop() {
  stop_ = true;
  std::lock_guard<std::mutex> hold(lock_);
  changed_.notify_all();
}

}  // namespace modprep
