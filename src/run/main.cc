// modprep: prepares a Windows program's installation under Wine for its mods.
#include <exception>
#include <string>

#include "common/warning.h"
#include "run/dry_run.h"
#include "run/exit.h"
#include "run/questions.h"
#include "run/usage.h"

namespace {

// Each alone on the command line; with no argument, the questions.
constexpr modprep::Option kOptions[] = {
    {"--undo", modprep::ask_undo},
    {"--dry-run", modprep::dry_run},
    {"-n", modprep::dry_run},
    {"--help", modprep::print_usage},
    {"--version", modprep::print_version},
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string refusal;
    modprep::Run run = modprep::chosen_run(kOptions, modprep::ask_questions, argc, argv, refusal);
    if (!run) {
      modprep::warn(refusal);
      return 2;
    }
    run();
  } catch (...) {
    modprep::report_failure(std::current_exception());
  }
  modprep::flush_all();
  // 1: the run went to its end, and a warning says what was left as it was
  // or looks wrong, or a dry run found that a yes would leave something.
  return modprep::warned() || modprep::dry_run_left_something() ? 1 : 0;
}
