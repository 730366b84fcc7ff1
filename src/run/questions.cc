#include "run/questions.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/case_fold.h"
#include "common/escape.h"
#include "common/failure.h"
#include "common/progress.h"
#include "common/stream.h"
#include "common/warning.h"
#include "undo/undo.h"
#include "walk/start_dir_guard.h"
#include "walk/walk.h"
#include "wineconf/convert.h"

namespace modprep {

namespace {

// Ends a question normally: after a no, and after the action of a yes.
struct Good_exit {};

// Past this many names the count stops, and the question says "more than".
constexpr std::size_t kCountBound = 100000;

// The working directory as the question names it: its path, or where that
// cannot be found, words that stand for it.
std::string working_dir_name() {
  char* path = getcwd(nullptr, 0);
  if (!path) return "This directory";
  std::string name = path;
  free(path);
  return name;
}

// What `look` tells of the working directory, said after its name; empty
// for an installation directory, where nothing more is asked, and where it
// cannot be told.
std::string looks_like(const StartDirLook& look) {
  switch (look.look) {
    case StartLook::kInstallation:
    case StartLook::kUnread:
    case StartLook::kWalkCutShort:
      return "";
    case StartLook::kWinePrefix:
      return " holds " + look.found +
             ": it looks like a Wine prefix, not an installation directory";
    case StartLook::kCDrive:
      return " holds " + look.found + ": it looks like a C: drive, not an installation directory";
    case StartLook::kWindowsDir:
      return " holds " + look.found +
             ": it looks like a Windows directory, not an installation directory";
    case StartLook::kNoSettings:
      return " holds no baldur.ini: it does not look like an installation directory";
  }
  return "";
}

// The walk, and then, on a terminal, one line of what it did. The line is
// no warning: the run's status stays as the walk's warnings make it.
void lowercase_and_tell() {
  unsigned long changed = lowercase_job();
  if (isatty(STDERR_FILENO) != 1) return;
  write_all(STDERR_FILENO,
            warning_line(changed == 0 ? std::string("done: no name changed")
                                      : "done: " + names_count(changed) +
                                            " changed; modprep --undo gives them back"));
}

// The lowercasing question's action. Where the working directory is refused,
// nothing is renamed; where it does not look like an installation directory
// and the walk would change names there, one more question names it first,
// and a no to that renames nothing. Names are counted only where that
// question may be asked.
void lowercase_action() {
  if (refuse_start_dir()) return;
  StartDirLook look = look_of_working_dir();
  std::string question;
  if (!looks_like(look).empty())
    question =
        unusual_dir_question(working_dir_name(), look, count_names_to_lower(".", kCountBound));
  if (question.empty())
    lowercase_and_tell();
  else
    askfor(lowercase_and_tell, question);
}

}  // namespace

std::string unusual_dir_question(std::string_view dir, const StartDirLook& look,
                                 const NamesToLower& names) {
  std::string what = looks_like(look);
  if (what.empty() || !names.read || names.count == 0) return "";
  std::string question = escape_controls(dir);
  question += what;
  question += names.more ? ".\nLowercase more than " : ".\nLowercase the ";
  question += names_count(names.count);
  question += " below it anyway?\n";
  return question;
}

// An answer is looked at where the reader holds it: a line of any length
// costs no copy. Throws End_of_file, Sys_error or Sys_blocked_io, each with
// its plain words.
std::string_view read_line() {
  explained([] { std_out.flush(); }, [](const Failure& f) {
    return with_reason("the questions cannot be shown", f.error_number()) +
           "; run modprep in a terminal, or send its output where it can be written";
  });
  return explained([] { return std_in.input_line(); }, [](const Failure& f) {
    if (dynamic_cast<const End_of_file*>(&f))
      return std::string("no answer was given (the input ended); run modprep again and answer "
                         "each question with y or n");
    return with_reason("the answers cannot be read", f.error_number()) +
           "; run modprep in a terminal, or give it one y or n a line";
  });
}

// Either case answers. Every failure other than the loop's own end passes
// out unchanged.
void askfor(const Action& action, std::string_view message) {
  std_out.write(message);
  try {
    for (;;) {
      std_out.write(kAnswerPrompt);
      std::string_view line = read_line();
      // Only a line of one byte can be an answer.
      char answer = line.size() == 1 ? upper_byte(line[0]) : '\0';
      if (answer == 'N') throw Good_exit();
      if (answer == 'Y') {
        action();
        throw Good_exit();
      }
    }
  } catch (const Good_exit&) {
  }
}

void ask_questions() {
  askfor(lowercase_action, kLowercaseQuestion);
  askfor(get_wine_cfg, kConvertQuestion);
}

void ask_undo() {
  std::optional<UndoJournal> journal = find_undo_journal();
  if (journal)
    askfor([&] { undo_journal(*journal); }, undo_question(journal->index, journal->names));
}

}  // namespace modprep
