// The question loop: the utility's whole dialogue on the terminal.
#pragma once

#include <functional>
#include <string_view>

namespace modprep {

/// The prompt written before every answer is read.
inline constexpr std::string_view kAnswerPrompt = "[Y]es or [N]o\n";

/// A job run on a yes; may throw any failure.
using Action = std::function<void()>;

/// Flushes standard output and reads the next line of standard input, valid until the next read.
std::string_view read_line();

/// Writes `message`, prompts until the answer is y or n, and on y runs `action`.
void askfor(const Action& action, std::string_view message);

/// Asks the lowercasing question, then the conversion question.
void ask_questions();

/// Asks whether to undo the journal that modprep --undo would play back, and on a yes undoes it.
void ask_undo();

}  // namespace modprep
