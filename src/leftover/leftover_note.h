// What a warning tells a user of something a move left behind: where it
// lies, and the command that puts it right, pasted into a shell as it is.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "leftover/leftover_lookup.h"
#include "move/move.h"

namespace modprep {

/// `path` as one word that bash and zsh read back as exactly its bytes:
/// bare when every byte is plain, in single quotes when no byte is a
/// control or above 0x7F, else as $'...' with "\n", "\t" and "\xHH" for
/// those. The word holds only printable ASCII, so escape_controls leaves it
/// as it is; a relative path starting with '-' gets "./" before it.
std::string shell_word(std::string_view path);

/// The journal's name for the way `way` of moving.
JournalWay journal_way(MoveWay way);

/// Which run left the entry that `left` tells of: "the walk of DATE", or
/// "the undo of the walk of DATE".
std::string leftover_source(const Leftover& left);

/// What a warning tells of an entry of status `st` found under a
/// temporary name, as its journal `left` tells it (find_leftover): what it
/// is (an entry on its way from its old name to its lower-case one, a
/// second name, a placeholder, or of a kind that no journal knows), that
/// it stays as it is, and why.
std::string leftover_note(const Leftover& left, const struct stat& st);

/// The note, "; ..." to end a warning, for what `move` left behind: a
/// second name of the entry `path` or a placeholder under the temporary
/// name `tmp` (its path from the working directory), or an empty
/// placeholder under `target`. Empty if nothing. Its command removes only
/// what is still a second name of `path` or still empty; for a placeholder
/// that another program has filled it gives none.
std::string stray_note(const MoveResult& move, const std::string& path, bool is_dir,
                       const std::string& target = "", const std::string& tmp = kTmpName);

/// What a warning tells of the entry `path` that `move` (kKept, kReplaced
/// or kRenamedLeft) did not give its lower-case name `lower_path` cleanly:
/// why it keeps its name or what stays, and the command that removes it.
/// What holds a taken temporary name is looked up in the journals.
std::string move_note(const EntryMove& move, const std::string& path, const std::string& lower_path,
                      bool is_dir);

/// What a warning tells of an entry that another program replaced under
/// the temporary name between two moves (`move` kReplaced): with what, and
/// that nothing there is moved on.
std::string replaced_note(const EntryMove& move);

/// The warning for the entry `path`, moved to the temporary name, which
/// then could not be checked (`move` kUnchecked): it names the entry, the
/// command that puts it back should it still be there, and a placeholder
/// that stays under `lower_path`.
std::string unchecked_warning(const std::string& path, const EntryMove& move, bool is_dir,
                              const std::string& lower_path);

/// The warning for the entry `path`, left under the temporary name because
/// its move back, `back`, failed: it names the entry and the command that
/// puts it back under `path` itself, never into a directory of that name.
std::string stranded_warning(const std::string& path, const MoveResult& back, bool is_dir);

}  // namespace modprep
