// Steam's KeyValues text (app manifests, libraryfolders.vdf): quoted keys,
// each followed by a quoted value or a braced block of pairs.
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

/// Reads KeyValues text and hands every pair to `visit`, in order, without
/// recursion: blanks and line ends between tokens; "//" comments to the end
/// of the line; in quotes, \" and \\ stand for " and \ (any other backslash
/// stays as it is). False, with the reading stopped, when `visit` returns
/// false, when the text breaks those rules or holds a NUL byte, or when a
/// block would open at depth `max_depth`.
bool read_key_values(std::string_view text, int max_depth,
                     const std::function<bool(const KeyValue&)>& visit);

}  // namespace modprep
