// Bytes that a terminal could take for a control, made harmless: the one
// rule that the warnings and the progress line both follow, in two forms.
#pragma once

#include <string>
#include <string_view>

namespace modprep {

/// How escape_controls shows a byte that a terminal could take for a control.
enum class ControlForm {
  kBackslash,     // a line feed as "\n", every other byte below 0x20 and 0x7F as "\ooo";
                  // bytes above 0x7F stay (a warning, one line that can be copied)
  kQuestionMark,  // as '?', every byte that is neither printable ASCII nor part of a
                  // printable UTF-8 character (the progress line, one column a byte)
};

/// `text` with every byte that a terminal could take for a control shown as `form` says.
std::string escape_controls(std::string_view text, ControlForm form = ControlForm::kBackslash);

}  // namespace modprep
