// The question loop: the utility's whole dialogue on the terminal.
#pragma once

#include <functional>
#include <string_view>

namespace modprep {

/// The prompt written before every answer is read.
inline constexpr std::string_view kAnswerPrompt = "[Y]es or [N]o\n";

/// A job run on a yes; may throw any failure.
using Action = std::function<void()>;

/// Flushes standard output, then returns the next line of standard input,
/// valid until the next read. Throws End_of_file, Sys_error or Sys_blocked_io.
std::string_view read_line();

/// Writes `message`, then prompts until the answer is y or n (either case).
/// On y runs `action`. Returns when the question has ended; every failure
/// other than the loop's own end passes out unchanged.
void askfor(const Action& action, std::string_view message);

/// Asks the lowercasing question, then the conversion question.
void ask_questions();

/// Finds the journal that modprep --undo would play back, asks whether to
/// undo it and, on a yes, undoes it. Throws what askfor() passes out.
void ask_undo();

}  // namespace modprep
