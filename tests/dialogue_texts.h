// The utility's questions, prompt and report line, as the user sees them.
#pragma once

#include <filesystem>
#include <string>

namespace modprep_test {

inline const std::string kQ1 =
    "Do you want to lowercase everything?\n"
    "(run if you extracted some mods since the last time you ran this utility)\n";
inline const std::string kQ2 =
    "Do you want to generate linux.ini from baldur.ini?\n(needed once per installation)\n";
inline const std::string kPrompt = "[Y]es or [N]o\n";

/// The question a yes to the first asks next in `dir`, which `looks` ("holds
/// drive_c: it looks like a Wine prefix, not an installation directory"),
/// where `names` ("the 2 names") below it would change.
inline std::string again_question(const std::string& dir, const std::string& looks,
                                  const std::string& names) {
  return std::filesystem::canonical(dir).string() + " " + looks + ".\nLowercase " + names +
         " below it anyway?\n";
}

/// again_question() for `dir`, which holds no baldur.ini.
inline std::string no_settings_question(const std::string& dir, const std::string& names) {
  return again_question(dir, "holds no baldur.ini: it does not look like an installation directory",
                        names);
}

/// The undo's last warning when not every name was given back.
inline const std::string kNotMarked =
    "modprep: not every name was given back; run modprep --undo again to give back the rest\n";

/// A line "modprep: `text`" on standard error: a warning, or the plain words before a report.
inline std::string says(const std::string& text) { return "modprep: " + text + "\n"; }

/// The plain words before the report of an end of input at a question.
inline const std::string kNoAnswer = says(
    "no answer was given (the input ended); run modprep again and answer each question with y "
    "or n");

/// The plain words before the report of an entry that the walk left under
/// the temporary name (`is` "is"), or may have ("may still be").
inline std::string stranded_words(const std::string& is) {
  return says("the lowercasing stopped: the entry named above " + is +
              " under a temporary name; put it back with the command above, then run modprep "
              "again");
}

/// The same for the undo.
inline std::string undo_stranded_words(const std::string& is) {
  return says("the undo stopped: the entry named above " + is +
              " under a temporary name; put it back with the command above, then run modprep "
              "--undo again");
}

/// The plain words before the report of a baldur.ini that is missing.
inline const std::string kNoBaldurIni = says(
    "there is no baldur.ini here, so this does not look like the game's folder; run modprep in "
    "the folder that holds baldur.ini");

/// The warning for WINEPREFIX set to `named`, whose drives do not lead to the working directory.
inline std::string elsewhere(const std::string& named) {
  return says("WINEPREFIX names " + named +
              ", which has no drive leading here, so linux.ini may point into another game's "
              "prefix; set WINEPREFIX to this game's prefix, or unset it");
}

/// The failure report line for the report text `text`.
inline std::string report(const std::string& text) {
  return "Fatal error: exception " + text + "\n";
}

}  // namespace modprep_test
