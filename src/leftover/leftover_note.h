// What a warning tells a user of something a move left behind: where it
// lies, and the command that puts it right, pasted into a shell as it is.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "leftover/leftover_lookup.h"
#include "move/move.h"

namespace modprep {

/// `path` as one word of printable ASCII that bash and zsh read back as exactly its bytes.
std::string shell_word(std::string_view path);

/// "another modprep is at work in DIR" and `outcome`, then what to do, for the lock of `dir` held.
std::string at_work_note(std::string_view dir, std::string_view outcome = "");

/// The journal's name for the way `way` of moving.
JournalWay journal_way(MoveWay way);

/// Which run left the entry that `left` tells of: "the walk of DATE", or "the undo of ...".
std::string leftover_source(const Leftover& left);

/// What a warning tells of `st` under a temporary name as `left` tells it: what, and why it stays.
std::string leftover_note(const Leftover& left, const struct stat& st);

/// "; ..." for what `move` of `path` left under `tmp` or `target`, with its removal; "" for none.
std::string stray_note(const MoveResult& move, const std::string& path, bool is_dir,
                       const std::string& target = "", const std::string& tmp = kTmpName);

/// What a warning tells of `path`, which `move` did not give `lower_path` cleanly, and its mending.
std::string move_note(const EntryMove& move, const std::string& path, const std::string& lower_path,
                      bool is_dir);

/// What a warning tells of an entry that another program replaced under the temporary name.
std::string replaced_note(const EntryMove& move);

/// The warning for `path`, which `move` left unchecked under the temporary name, and its mending.
std::string unchecked_warning(const std::string& path, const EntryMove& move, bool is_dir,
                              const std::string& lower_path);

/// The warning for `path`, stranded under the temporary name by `back`, and the command back.
std::string stranded_warning(const std::string& path, const MoveResult& back, bool is_dir);

}  // namespace modprep
