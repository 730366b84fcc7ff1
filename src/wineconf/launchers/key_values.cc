#include "wineconf/launchers/key_values.h"

namespace modprep {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The tokens of KeyValues text, one at a time: a string's length is bounded
// by the text, and nothing else is kept.
class Tokens {
 public:
  enum Kind { kString, kOpen, kClose, kEnd, kBad };

  explicit Tokens(std::string_view text) : text_(text) {}

  // The next token; for a kString, its bytes with the escapes resolved go
  // to `bytes`. kBad for a byte that starts no token, and for a string or
  // comment start cut short by the end of the text.
  Kind next(std::string& bytes) {
    if (!skip_blanks()) return kBad;
    if (pos_ == text_.size()) return kEnd;
    char c = text_[pos_++];
    if (c == '{') return kOpen;
    if (c == '}') return kClose;
    if (c != '"') return kBad;
    bytes.clear();
    while (pos_ < text_.size()) {
      char b = text_[pos_++];
      if (b == '"') return kString;
      if (b == '\\' && pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\\'))
        b = text_[pos_++];
      bytes.push_back(b);
    }
    return kBad;  // no closing quote: the file was cut short
  }

 private:
  // Past blanks and comments; false at a lone "/".
  bool skip_blanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '/') {
        if (pos_ + 1 == text_.size() || text_[pos_ + 1] != '/') return false;
        pos_ = text_.find('\n', pos_);
        if (pos_ == std::string_view::npos) pos_ = text_.size();
      } else {
        break;
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 0x20);
    if (x != y) return false;
  }
  return true;
}

// Without recursion: a block that would open at depth `max_depth` breaks the
// form too.
bool read_key_values(std::string_view text, int max_depth,
                     const std::function<bool(const KeyValue&)>& visit) {
  if (text.find('\0') != std::string_view::npos) return false;
  Tokens tokens(text);
  KeyValue pair{0, {}, {}, false};
  for (;;) {
    Tokens::Kind k = tokens.next(pair.key);
    if (k == Tokens::kEnd) return pair.depth == 0;  // else cut short inside a block
    if (k == Tokens::kClose) {
      if (pair.depth == 0) return false;
      --pair.depth;
      continue;
    }
    if (k != Tokens::kString) return false;
    Tokens::Kind v = tokens.next(pair.value);
    if (v == Tokens::kOpen) {
      if (pair.depth == max_depth) return false;
      pair.value.clear();
      pair.block = true;
      if (!visit(pair)) return false;
      ++pair.depth;
      continue;
    }
    if (v != Tokens::kString) return false;
    pair.block = false;
    if (!visit(pair)) return false;
  }
}

}  // namespace modprep
