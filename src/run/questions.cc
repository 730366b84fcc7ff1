#include "run/questions.h"

#include "common/case_fold.h"
#include "common/stream.h"
#include "lowercase/walk.h"
#include "wineconf/convert.h"

namespace modprep {

namespace {

// Ends a question normally: after a no, and after the action of a yes.
struct Good_exit {};

// The next line of standard input, valid until the next read, after the
// prompt is out. An answer is looked at in place: a line of any length
// costs no copy.
std::string_view next_line() {
  std_out.flush();
  return std_in.input_line();
}

}  // namespace

std::string read_line() { return std::string(next_line()); }

void askfor(Action action, std::string_view message) {
  std_out.write(message);
  try {
    for (;;) {
      std_out.write(kAnswerPrompt);
      std::string_view line = next_line();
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

}  // namespace modprep
