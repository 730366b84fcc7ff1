#include "wineconf/steam_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/failure.h"
#include "common/retry.h"

namespace modprep {

namespace {

// Keys compare as Steam compares them, in ASCII case only.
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

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The tokens of KeyValues text, one at a time, without recursion: a string's
// length is bounded by the text, and nothing else is kept.
class Tokens {
 public:
  enum Kind { kString, kOpen, kClose, kEnd, kBad };

  explicit Tokens(std::string_view text) : text_(text) {}

  // The next token; for a kString, its bytes with the escapes resolved go
  // to `bytes`. kBad for a byte that starts no token, and for a string or
  // comment start cut short by the end of the text.
  Kind next(std::string& bytes) {
    for (;;) {
      if (pos_ == text_.size()) return kEnd;
      char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '/') {
        if (pos_ + 1 == text_.size() || text_[pos_ + 1] != '/') return kBad;
        pos_ = text_.find('\n', pos_);
        if (pos_ == std::string_view::npos) pos_ = text_.size();
      } else {
        break;
      }
    }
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
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_app_id(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// appmanifest_*.acf, with something in place of the star.
bool is_manifest_name(std::string_view name) {
  static constexpr std::string_view kHead = "appmanifest_", kTail = ".acf";
  return name.size() > kHead.size() + kTail.size() && name.substr(0, kHead.size()) == kHead &&
         name.substr(name.size() - kTail.size()) == kTail;
}

// Smaller app ids first, as numbers.
bool app_id_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// The prefix that the manifests of LIBRARY/steamapps give the game in
// common/`installdir`, as steam_prefix says.
std::optional<std::string> library_prefix(const std::string& library, std::string_view installdir) {
  const std::string steamapps = library + "/steamapps";
  // A library that cannot be listed gives no prefix, as one without
  // manifests; the lookup goes on with the next place.
  int fd = repeat_interrupted(
      [&] { return ::open(steamapps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    ::close(fd);  // only read from: nothing to lose if this fails too
    return std::nullopt;
  }
  // The apps installed in that directory, once each. A read error ends the
  // listing there, as for the drive directory.
  std::vector<std::string> apps;
  while (const dirent* entry = readdir(listing)) {
    if (!is_manifest_name(entry->d_name)) continue;
    std::optional<AppManifest> m = read_app_manifest(dirfd(listing), entry->d_name);
    if (m && m->installdir == installdir &&
        std::find(apps.begin(), apps.end(), m->appid) == apps.end())
      apps.push_back(std::move(m->appid));
  }
  closedir(listing);
  // Of those, the ones that have run under Proton: their prefix exists.
  std::vector<std::string> with_prefix;
  for (const std::string& app : apps) {
    std::string dosdevices = steamapps + "/compatdata/" + app + "/pfx/dosdevices";
    struct stat st;
    if (stat(dosdevices.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) with_prefix.push_back(app);
  }
  if (with_prefix.empty()) return std::nullopt;
  if (with_prefix.size() == 1) return steamapps + "/compatdata/" + with_prefix[0] + "/pfx";
  // Picking one would be a guess; the user names the prefix instead.
  std::sort(with_prefix.begin(), with_prefix.end(), app_id_less);
  std::string ids;
  for (const std::string& app : with_prefix) ids += " " + app;
  throw Sys_error(steamapps + ": Several apps with a prefix are installed in common/" +
                  std::string(installdir) + ":" + ids);
}

}  // namespace

std::optional<AppManifest> parse_app_manifest(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Tokens tokens(text);
  std::string key, value;
  int depth = 0;
  bool seen_app_state = false, in_app_state = false;
  std::optional<std::string> appid, installdir;
  for (;;) {
    Tokens::Kind k = tokens.next(key);
    if (k == Tokens::kEnd) {
      if (depth != 0) return std::nullopt;  // cut short inside a block
      break;
    }
    if (k == Tokens::kClose) {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) in_app_state = false;
      continue;
    }
    if (k != Tokens::kString) return std::nullopt;
    bool app_state = depth == 0 && same_key(key, "AppState");
    std::optional<std::string>* field = nullptr;
    if (in_app_state && depth == 1) {
      if (same_key(key, "appid")) field = &appid;
      if (same_key(key, "installdir")) field = &installdir;
    }
    Tokens::Kind v = tokens.next(value);
    if (v == Tokens::kOpen) {
      if (depth == kManifestMaxDepth || field) return std::nullopt;
      if (app_state) {
        if (seen_app_state) return std::nullopt;
        seen_app_state = in_app_state = true;
      }
      ++depth;
      continue;
    }
    if (v != Tokens::kString || app_state) return std::nullopt;
    if (field) {
      if (*field) return std::nullopt;  // given twice: which one is meant?
      *field = value;
    }
  }
  if (!appid || !installdir || !is_app_id(*appid)) return std::nullopt;
  return AppManifest{std::move(*appid), std::move(*installdir)};
}

std::optional<AppManifest> read_app_manifest(int steamapps_fd, const char* name) {
  // Neither a link to elsewhere nor a FIFO that would never be written.
  int fd = repeat_interrupted([&] {
    return openat(steamapps_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return std::nullopt;
  std::string text;
  bool whole = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kManifestMaxBytes) {
    // Room for one byte more than the cap, so that a file grown since the
    // query is seen to be too large rather than cut.
    std::size_t used = 0;
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      if (used == text.size()) {
        if (used > kManifestMaxBytes) break;
        text.resize(std::min(2 * used, kManifestMaxBytes + 1));
      }
      ssize_t n =
          repeat_interrupted([&] { return ::read(fd, text.data() + used, text.size() - used); });
      if (n < 0) break;
      if (n == 0) {
        whole = true;
        break;
      }
      used += static_cast<std::size_t>(n);
    }
    text.resize(used);
  }
  // Only read from: a failed close loses nothing of what was read.
  ::close(fd);
  if (!whole) return std::nullopt;
  return parse_app_manifest(text);
}

std::optional<std::string> steam_prefix(const std::string& dir) {
  static constexpr std::string_view kCommon = "/steamapps/common/";
  // From the deepest library up, so that the nearest one wins.
  for (std::size_t at = dir.size(); at > 0;) {
    at = dir.rfind(kCommon, at - 1);
    if (at == std::string::npos) break;
    std::size_t from = at + kCommon.size();
    std::size_t end = std::min(dir.find('/', from), dir.size());
    if (end == from) continue;
    if (std::optional<std::string> prefix =
            library_prefix(dir.substr(0, at), std::string_view(dir).substr(from, end - from)))
      return prefix;
  }
  return std::nullopt;
}

}  // namespace modprep
