/*
 * Turns the command line into one function to run, and prints the usage and version texts.
 * chosen_run() looks the first argument up in the caller's table and hands back a function pointer
 * without calling it; main() calls it, or on nullptr warns with the refusal and returns 2.
 * print_usage() and print_version() have the signature of Run, so they can stand in that table,
 * and both go through print(), where a failed flush leaves as an exception that main() reports.
 */
#include "run/usage.h"

#include "common/failure.h"
#include "common/stream.h"
#include "common/warning.h"

namespace modprep {

namespace {

// The build passes the version from project() in CMakeLists.txt and the
// holder from LICENSE, where each is written once.
constexpr std::string_view kVersion =
    "modprep " MODPREP_VERSION "\n"
    "Copyright (c) " MODPREP_COPYRIGHT "; free software under the MIT licence.\n";

// Kept by hand: the options and exit statuses told here are set by kOptions, main() and
// report_failure(), so a change there needs one here. The doubled backslashes in the printf
// example leave \n for the shell's printf to expand. Its first answer is n, so the extra question
// about an unusual directory cannot come up and take the second line.
constexpr std::string_view kUsage =
    "Usage: modprep [--undo | --dry-run | --help | --version]\n"
    "\n"
    "Start it in the installation directory of the Windows program (the one that\n"
    "holds baldur.ini). It asks two questions there, in this order:\n"
    "  1. Do you want to lowercase everything?\n"
    "     Gives every file and directory below the working directory its\n"
    "     lower-case name; hidden entries and symbolic links are left alone.\n"
    "     A folder beside one of its lower-case name is merged into it; of two\n"
    "     files of one name, the newer takes it and the older is set aside in\n"
    "     .modprep-set-aside-DATE-TIME, which modprep --undo puts back.\n"
    "     In /, in your home directory and in any directory that holds it,\n"
    "     it renames nothing. Where the directory holds no baldur.ini, or looks\n"
    "     like a Wine prefix, its C: drive or a Windows directory, a yes is asked\n"
    "     once more, with how many names would change.\n"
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
    "  --undo     give back the names that the last lowercasing here changed,\n"
    "             after one question (modprep keeps its record of them in\n"
    "             $XDG_STATE_HOME/modprep or ~/.local/state/modprep)\n"
    "  --dry-run, -n\n"
    "             show what a yes to each question would do now: each name that\n"
    "             would change, each folder merged, each older file set aside,\n"
    "             each entry kept and why, the Wine prefix and what chose it,\n"
    "             and the lines of linux.ini; asks nothing and changes nothing;\n"
    "             status 1 when a yes would leave something as it was or end\n"
    "             with a report\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and the licence and exit\n"
    "Any other argument, or a second one, is refused: nothing is asked.\n"
    "\n"
    "Exit status:\n"
    "  0  all went well\n"
    "  1  the lowercasing or the undo left something as it was, modprep --undo\n"
    "     cannot give the names back, a path of linux.ini does not exist, or\n"
    "     WINEPREFIX names a prefix whose drives do not lead to the working\n"
    "     directory; a warning \"modprep: ...\" says what\n"
    "  2  an argument was refused, or a failure ended the run: a line\n"
    "     \"modprep: ...\" says what happened and what to do, and a failure's last\n"
    "     line \"Fatal error: exception ...\" says which it was\n"
    "\n"
    "The manual: man modprep\n";

// Where a refused argument points to.
constexpr char kSeeHelp[] = "modprep --help lists the options";

// Flushed here, so that output that cannot be written is reported.
void print(std::string_view text) {
  std_out.write(text);
  // flush_all() is noexcept and returns nothing, so a failure met first there could not reach
  // main() as an exception; thrown here, it carries these words and the run ends with 2.
  explained([] { std_out.flush(); }, [](const Failure& f) {
    return with_reason("this text cannot be shown", f.error_number()) +
           "; send the output of modprep where it can be written";
  });
}

// Compares whole words, case included: with main()'s table, "--Undo", "--dry" and an empty
// argument find nothing. The pointer returned leads into the caller's table and is good only as
// long as that is.
const Option* find_option(std::span<const Option> options, std::string_view word) {
  for (const Option& option : options)
    if (option.word == word) return &option;
  return nullptr;
}

}  // namespace

// Refused before anything is read, so that no mistyped option can start a
// question that a piped answer would take.
Run chosen_run(std::span<const Option> options, Run questions, int argc,
               const char* const* argv, std::string& refusal) {
  // Also covers an argc of 0, where argv[1] must not be read.
  if (argc < 2) return questions;
  const Option* option = find_option(options, argv[1]);
  // The first word is judged before the number of arguments, so "--bad --undo" is refused for
  // --bad, while "--undo --help" is refused as one option too many, naming --help.
  if (!option) {
    refusal = "unknown argument '" + std::string(argv[1]) + "'; " + kSeeHelp;
    return nullptr;
  }
  if (argc > 2) {
    refusal = "one option at most, but '" + std::string(argv[2]) + "' follows '" +
              std::string(argv[1]) + "'; " + kSeeHelp;
    return nullptr;
  }
  // The refusal is left as it came; only a nullptr result gives it a meaning.
  return option->run;
}

void print_usage() { print(kUsage); }

// MODPREP_VERSION and MODPREP_COPYRIGHT stand between string literals in kVersion, so the build
// has to define each as a quoted string.
void print_version() { print(kVersion); }

}  // namespace modprep
