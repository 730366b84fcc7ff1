// The question loop: the utility's whole dialogue on the terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "walk/names_to_lower.h"
#include "walk/start_dir_look.h"

namespace modprep {

/// The prompt written before every answer is read.
inline constexpr std::string_view kAnswerPrompt = "[Y]es or [N]o\n";

/// A job run on a yes; may throw any failure.
using Action = std::function<void()>;

/// Flushes standard output and reads the next line of standard input, valid until the next read.
std::string_view read_line();

/// Writes `message`, prompts until the answer is y or n, and on y runs `action`.
void askfor(const Action& action, std::string_view message);

/// The question after a yes in `dir`, of look `look`, where `names` would change; "" for none.
std::string unusual_dir_question(std::string_view dir, const StartDirLook& look,
                                 const NamesToLower& names);

/// Asks the lowercasing question (and, where it is unusual, one more), then the conversion one.
void ask_questions();

/// Asks whether to undo the journal that modprep --undo would play back, and on a yes undoes it.
void ask_undo();

}  // namespace modprep
