// What `modprep --help` and `modprep --version` print.
#pragma once

#include <string_view>

namespace modprep {

/// The text for a first argument that asks for it: the usage for "--help",
/// the version and licence for "--version", nothing for anything else (the
/// dialogue then runs, and the arguments stay ignored).
std::string_view info_text(int argc, const char* const* argv);

/// Whether the first argument is "--undo".
bool undo_requested(int argc, const char* const* argv);

}  // namespace modprep
