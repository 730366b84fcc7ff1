// The lock that a walk and an undo hold on their working directory for as
// long as they run: every run in that directory sees it, whatever journal
// store each has or lacks, and whether or not a journal could be written.
// A walk holds it shared, so that walks at once in one directory stay
// allowed (the temporary name is the lock of each move); an undo holds it
// exclusively, so that a walk there waits for it, and so does a run that
// puts right what a walk left for as long as it does.
#pragma once

#include "common/unique_fd.h"

namespace modprep {

/// Opens the working directory anew and holds a shared lock (flock) on it,
/// waiting while an undo of it runs or another run puts a leftover of it
/// right. Returns the descriptor, whose closing gives the lock back, or
/// none with errno set and `failed` naming the call that failed ("opendir"
/// or "flock").
UniqueFd hold_walk_lock(const char*& failed);

/// Opens the working directory anew and takes its exclusive lock without
/// waiting: no walk or undo of it starts while the descriptor is open.
/// Returns the descriptor, or none with errno set and `failed` naming the
/// call that failed ("opendir" or "flock"); errno is EWOULDBLOCK when
/// another walk or undo of the directory is at work.
UniqueFd hold_undo_lock(const char*& failed);

/// Opens the directory `dir_fd` anew and takes its exclusive lock without
/// waiting. Returns the descriptor, held until it is closed, when granted:
/// no walk or undo of that directory is at work, and none starts meanwhile.
/// Returns none when refused (some walk or undo of it is at work) or when
/// the directory cannot be opened or locked, which counts as at work too.
UniqueFd lock_unless_at_work(int dir_fd);

}  // namespace modprep
