// What the working directory looks like to a walk about to start there, by
// its entries. An installation directory holds baldur.ini. A Wine prefix, a
// C: drive and a Windows directory hold names that Windows programs look up
// in their own case, and any directory without baldur.ini is not the one a
// walk is meant for: a yes there was likely given in the wrong place.
//
// The rule, the first case that holds deciding, names matched in any ASCII
// case and directories counted only when they are no symbolic link:
//   0. an entry under the temporary name in it: a walk there was cut short,
//      and the next one finishes it (what it left there may be baldur.ini);
//   1. a directory drive_c or dosdevices in it: a Wine prefix;
//   2. a directory windows in it that holds a directory system32: a C: drive;
//   3. a directory system32 in it: a Windows directory;
//   4. no entry baldur.ini in it, of whatever kind: no installation directory;
//   5. else it is an installation directory.
#pragma once

#include <string>

namespace modprep {

/// What the working directory looks like, as the rule above decides.
enum class StartLook {
  kInstallation,
  kUnread,  // its listing cannot be read to the end: the walk meets that and says so
  kWalkCutShort,
  kWinePrefix,
  kCDrive,
  kWindowsDir,
  kNoSettings,
};

/// The look of the working directory, and the names on disk that tell it.
struct StartDirLook {
  StartLook look = StartLook::kUnread;
  std::string found;  // as on disk: drive_c (else dosdevices), Windows/System32, system32; or ""
};

/// Looks at the entries of the working directory, and at those of a windows directory in it.
StartDirLook look_of_working_dir();

}  // namespace modprep
