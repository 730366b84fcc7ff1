#include "run/usage.h"

#include <cstring>

namespace modprep {

namespace {

// The build passes the version from project() in CMakeLists.txt and the
// holder from LICENSE, where each is written once.
constexpr std::string_view kVersion =
    "modprep " MODPREP_VERSION "\n"
    "Copyright (c) " MODPREP_COPYRIGHT "; free software under the MIT licence.\n";

constexpr std::string_view kUsage =
    "Usage: modprep [--undo | --help | --version]\n"
    "\n"
    "Start it in the installation directory of the Windows program (the one that\n"
    "holds baldur.ini). It asks two questions there, in this order:\n"
    "  1. Do you want to lowercase everything?\n"
    "     Gives every file and directory below the working directory its\n"
    "     lower-case name; hidden entries and symbolic links are left alone.\n"
    "     In /, in your home directory and in any directory that holds it,\n"
    "     it renames nothing.\n"
    "  2. Do you want to generate linux.ini from baldur.ini?\n"
    "     Writes linux.ini from the drive paths of baldur.ini and the drive\n"
    "     links in dosdevices of the first of these Wine prefixes:\n"
    "       $WINEPREFIX, when it is set and not empty (its pfx, when only that\n"
    "         has a dosdevices: a compatibility directory);\n"
    "       $STEAM_COMPAT_DATA_PATH/pfx, when that variable names a directory;\n"
    "       the prefix whose drive_c holds the working directory;\n"
    "       the prefix that a launcher's record gives the game installed in the\n"
    "         working directory (or in one that holds it): Steam's manifests in\n"
    "         every library and its non-Steam games, Heroic's, Lutris' and\n"
    "         Bottles' records; a record whose prefix is missing ends the run;\n"
    "       $HOME/.wine.\n"
    "Answer each with y or n (either case) and Enter. The answers may also come\n"
    "from a pipe, one per line: printf 'n\\ny\\n' | modprep\n"
    "\n"
    "  --undo     give the entries that the last walk here lowercased their old\n"
    "             names back, after one question (the walk's journal is in\n"
    "             $XDG_STATE_HOME/modprep or ~/.local/state/modprep)\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and the licence and exit\n"
    "Other arguments are ignored.\n"
    "\n"
    "Exit status:\n"
    "  0  all went well\n"
    "  1  the lowercasing or the undo left something as it was, the walk kept no\n"
    "     journal, or WINEPREFIX names a prefix whose drives do not lead to the\n"
    "     working directory; a warning \"modprep: ...\" says what\n"
    "  2  a failure ended the run; the line \"Fatal error: exception ...\" says which\n"
    "\n"
    "The manual: man modprep\n";

}  // namespace

// For anything else the dialogue runs, and the arguments stay ignored.
std::string_view info_text(int argc, const char* const* argv) {
  if (argc < 2) return {};
  if (std::strcmp(argv[1], "--help") == 0) return kUsage;
  if (std::strcmp(argv[1], "--version") == 0) return kVersion;
  return {};
}

bool undo_requested(int argc, const char* const* argv) {
  return argc >= 2 && std::strcmp(argv[1], "--undo") == 0;
}

}  // namespace modprep
