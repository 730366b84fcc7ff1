#include "run/questions.h"

#include "common/case_fold.h"
#include "common/failure.h"
#include "common/stream.h"
#include "common/warning.h"
#include "undo/undo.h"
#include "walk/walk.h"
#include "wineconf/convert.h"

namespace modprep {

namespace {

// Ends a question normally: after a no, and after the action of a yes.
struct Good_exit {};

}  // namespace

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
  askfor(lowercase_job, kLowercaseQuestion);
  askfor(get_wine_cfg, kConvertQuestion);
}

void ask_undo() {
  std::optional<UndoJournal> journal = find_undo_journal();
  if (journal)
    askfor([&] { undo_journal(*journal); }, undo_question(journal->index, journal->names));
}

}  // namespace modprep
