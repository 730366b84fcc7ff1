// Steam's KeyValues text (app manifests, libraryfolders.vdf): quoted keys,
// each followed by a quoted value or a braced block of pairs. Blanks and line
// ends stand between tokens, "//" starts a comment to the end of the line,
// and in quotes \" and \\ stand for " and \ (any other backslash stays as
// it is). Text that holds a NUL byte is none.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace modprep {

/// One pair of KeyValues text, as the reader meets it.
struct KeyValue {
  int depth;          // 0 for a pair at the top level
  std::string key;
  std::string value;  // empty for a block
  bool block;         // the key opens a block of pairs
};

/// True when `a` and `b` are equal in ASCII case only, as Steam compares keys.
bool same_key(std::string_view a, std::string_view b);

/// Hands every pair of `text` to `visit` in order; false once it breaks the form or `visit` stops.
bool read_key_values(std::string_view text, int max_depth,
                     const std::function<bool(const KeyValue&)>& visit);

}  // namespace modprep
