// What `modprep --help` and `modprep --version` print.
#pragma once

#include <string_view>

namespace modprep {

/// The usage for a first argument "--help", the version for "--version", else nothing.
std::string_view info_text(int argc, const char* const* argv);

/// Whether the first argument is "--undo".
bool undo_requested(int argc, const char* const* argv);

}  // namespace modprep
