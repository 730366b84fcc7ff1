// The ways a file system gives an entry a name that must be free, and what
// one move by any of them left.
#pragma once

namespace modprep {

/// How a file system gives an entry a name that must be free.
enum class MoveWay {
  kUnknown,       // not found out yet
  kFlag,          // renameat2 with RENAME_NOREPLACE
  kLinks,         // the flag is refused: hard links for files, placeholders for directories
  kPlaceholders,  // the flag and hard links are refused: placeholders for every kind
};

/// What became of one move to or from the temporary name, and what it left.
struct MoveResult {
  int err = 0;                 // 0: the entry has its new name; else why it keeps its old one
  int stray_err = 0;           // why what stays under the temporary name could not go, or 0
  bool stray_is_link = false;  // what stays there is a second name of the entry, not a placeholder
  int placeholder_err = 0;     // why an empty placeholder made under the new name stays, or 0
};

}  // namespace modprep
