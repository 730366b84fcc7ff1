// modprep: prepares a Windows program's installation under Wine for its mods.
#include <exception>

#include "common/warning.h"
#include "run/exit.h"
#include "run/questions.h"

int main() {
  try {
    modprep::ask_questions();
  } catch (...) {
    modprep::report_failure(std::current_exception());
  }
  modprep::flush_all();
  // 1: the run went to its end, but some directory was left partly done.
  return modprep::warned() ? 1 : 0;
}
