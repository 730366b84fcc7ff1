#include "run/questions.h"

#include "common/case_fold.h"
#include "common/stream.h"
#include "lowercase/walk.h"
#include "wineconf/convert.h"

namespace modprep {

namespace {

// Ends a question normally: after a no, and after the action of a yes.
struct Good_exit {};

}  // namespace

std::string read_line() {
  std_out.flush();
  return std::string(std_in.input_line());
}

void askfor(Action action, std::string_view message) {
  std_out.write(message);
  try {
    for (;;) {
      std_out.write(kAnswerPrompt);
      std::string answer = upper_case(read_line());
      if (answer == "N") throw Good_exit();
      if (answer == "Y") {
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
