// modprep: prepares a Windows program's installation under Wine for its mods.
#include <exception>
#include <string_view>

#include "common/stream.h"
#include "common/warning.h"
#include "run/exit.h"
#include "run/questions.h"
#include "run/usage.h"

int main(int argc, char** argv) {
  try {
    // A request for help or the version prints and ends: no answer is read,
    // so no walk can start from it.
    std::string_view info = modprep::info_text(argc, argv);
    if (modprep::undo_requested(argc, argv))
      modprep::ask_undo();
    else if (info.empty())
      modprep::ask_questions();
    else {
      // Flushed here, so that output that cannot be written is reported.
      modprep::std_out.write(info);
      modprep::std_out.flush();
    }
  } catch (...) {
    modprep::report_failure(std::current_exception());
  }
  modprep::flush_all();
  // 1: the run went to its end, and a warning says what was left as it was
  // or looks wrong.
  return modprep::warned() ? 1 : 0;
}
