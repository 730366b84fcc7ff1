// modprep: prepares a Windows program's installation under Wine for its mods.
#include <new>

#include "common/failure.h"
#include "run/exit.h"
#include "run/questions.h"

int main() {
  try {
    modprep::ask_questions();
  } catch (const modprep::Failure& failure) {
    modprep::report_failure(failure);
  } catch (const std::bad_alloc&) {
    modprep::report_failure(modprep::Failure("Out_of_memory"));
  }
  modprep::flush_all();
  return 0;
}
