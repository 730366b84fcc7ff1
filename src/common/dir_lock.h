// The lock that a walk and an undo hold on their working directory for as
// long as they run: every run in that directory sees it, whatever journal
// store each has or lacks, and whether or not a journal could be written.
// A walk holds it shared, so that walks at once in one directory stay
// allowed (the temporary name is the lock of each move); an undo holds it
// exclusively, so that a walk there waits for it and it waits for the walks
// and undos at work there, and so does a run that clears what a walk left,
// for as long as it does, without waiting. A lock is held on a
// descriptor of its own and given back when it closes.
#pragma once

#include "common/unique_fd.h"

namespace modprep {

/// The working directory's shared lock, waiting out an undo (said once);
/// or none with errno and `failed` set.
UniqueFd hold_walk_lock(const char*& failed);

/// The working directory's exclusive lock, waiting out every other run
/// (said once); or none with errno and `failed` set.
UniqueFd hold_undo_lock(const char*& failed);

/// Gives back the lock held on `lock` and closes it: unlocked first, so that
/// a close that fails leaves no lock for a later wait of this run.
void give_back_lock(UniqueFd& lock) noexcept;
UniqueFd lock_unless_at_work(int dir_fd);

}  // namespace modprep
