// The command line: no argument, or one option alone; and what `modprep
// --help` and `modprep --version` print.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace modprep {

/// What a run does.
using Run = void (*)();

/// An option: its exact word, and what a run with it alone does.
struct Option {
  std::string_view word;
  Run run;
};

/// The run `argv` asks for: `questions` with no argument, an option's with that option alone;
/// nullptr for anything else, with `refusal` set to plain words that name the argument.
Run chosen_run(std::span<const Option> options, Run questions, int argc,
               const char* const* argv, std::string& refusal);

/// Writes the usage to standard output and flushes it; throws Sys_error with plain words.
void print_usage();

/// Writes the version and the licence to standard output and flushes it; throws as print_usage.
void print_version();

}  // namespace modprep
