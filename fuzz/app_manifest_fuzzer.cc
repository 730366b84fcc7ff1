// Parses one Steam app manifest and checks the result against a plain
// recursive model of the same rules: the same manifests accepted, with the
// same app id and install directory. An accepted manifest, written back with
// its two fields escaped, parses to the same fields again.
//
// Input: the manifest's bytes, whatever they hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wineconf/launchers/steam_library.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "app manifest mismatch: %s\n", what);
  std::abort();
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool key_is(const std::string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (lower_ascii(key[i]) != lower_ascii(want[i])) return false;
  return true;
}

// Recursive descent over the text; `bad` once anything breaks the rules.
struct Model {
  explicit Model(std::string_view text) : t(text) {}

  std::string_view t;
  std::size_t p = 0;
  bool bad = false;
  int app_states = 0;
  int appids = 0, installdirs = 0;
  std::string appid, installdir;

  // Skips blanks and comments; false at the end of the text.
  bool skip() {
    while (p < t.size()) {
      char c = t[p];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
        ++p;
      } else if (c == '/' && p + 1 < t.size() && t[p + 1] == '/') {
        while (p < t.size() && t[p] != '\n') ++p;
      } else {
        return true;
      }
    }
    return false;
  }

  // A quoted string at p.
  bool quoted(std::string& out) {
    if (p >= t.size() || t[p] != '"') return false;
    ++p;
    out.clear();
    for (; p < t.size(); ++p) {
      if (t[p] == '"') {
        ++p;
        return true;
      }
      if (t[p] == '\\' && p + 1 < t.size() && (t[p + 1] == '"' || t[p + 1] == '\\')) ++p;
      out += t[p];
    }
    return false;
  }

  // Pairs up to the end of the text (depth 0) or the closing brace.
  void pairs(int depth, bool in_app_state) {
    for (;;) {
      if (!skip()) {
        if (depth != 0) bad = true;
        return;
      }
      if (t[p] == '}') {
        if (depth == 0) bad = true;
        ++p;
        return;
      }
      std::string key, value;
      if (!quoted(key) || !skip()) {
        bad = true;
        return;
      }
      bool field =
          in_app_state && depth == 1 && (key_is(key, "appid") || key_is(key, "installdir"));
      if (t[p] == '{') {
        ++p;
        if (depth + 1 > modprep::kManifestMaxDepth || field) {
          bad = true;
          return;
        }
        bool app_state = depth == 0 && key_is(key, "AppState");
        app_states += app_state;
        pairs(depth + 1, in_app_state || app_state);
        if (bad) return;
        continue;
      }
      if (!quoted(value) || (depth == 0 && key_is(key, "AppState"))) {
        bad = true;
        return;
      }
      if (field && key_is(key, "appid")) ++appids, appid = value;
      if (field && key_is(key, "installdir")) ++installdirs, installdir = value;
    }
  }
};

std::optional<modprep::AppManifest> model(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Model m(text);
  m.pairs(0, false);
  if (m.bad || m.app_states != 1 || m.appids != 1 || m.installdirs != 1) return std::nullopt;
  if (m.appid.empty() || m.appid.size() > 20) return std::nullopt;
  for (char c : m.appid)
    if (c < '0' || c > '9') return std::nullopt;
  return modprep::AppManifest{m.appid, m.installdir};
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool same(const std::optional<modprep::AppManifest>& a,
          const std::optional<modprep::AppManifest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->appid == b->appid && a->installdir == b->installdir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<modprep::AppManifest> got = modprep::parse_app_manifest(text);
  if (!same(got, model(text))) fail("accepted or read differently from the model");
  if (got) {
    std::string back = "\"AppState\"\n{\n\t\"appid\"\t\t\"" + got->appid +
                       "\"\n\t\"installdir\"\t\t\"" + escaped(got->installdir) + "\"\n}\n";
    if (!same(modprep::parse_app_manifest(back), got)) fail("written back and read again");
  }
  return 0;
}
