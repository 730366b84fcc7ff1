// What a walk that is gone left under the temporary name, told and put
// right from its journal.
#pragma once

namespace modprep {

/// When the working directory's temporary name holds what a walk that is
/// gone left there (its journal, of this working directory, is not locked),
/// puts it right from that journal, with one warning: an entry the journal
/// moved gets its old name back (and an empty placeholder that walk made
/// under its lower-case name goes), a second name of an entry that also has
/// its old or lower-case name goes, and an empty placeholder that walk made
/// goes. Anything else there, and anything of a run at work, stays as it
/// is. Never throws.
void put_back_leftover() noexcept;

}  // namespace modprep
