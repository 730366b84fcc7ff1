#include "wineconf/launchers/steam_roots.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "common/entry_id.h"
#include "wineconf/launchers/key_values.h"
#include "wineconf/launchers/launcher_files.h"
#include "wineconf/launchers/launcher_record.h"

namespace modprep {

namespace {

// Where Steam's installations keep their roots, below HOME.
constexpr const char* kRoots[] = {
    ".steam/steam",
    ".steam/root",
    ".local/share/Steam",
    ".steam/debian-installation",
    ".var/app/com.valvesoftware.Steam/.local/share/Steam",
    "snap/steam/common/.local/share/Steam",
};

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The list being made, with the identity of each library.
struct Gathered {
  SteamLibraries found;
  std::vector<EntryId> ids;

  // Adds the library at `steamapps` to installation `steam`; one already
  // there without an installation joins it.
  void add(const std::string& steamapps, int steam) {
    std::optional<EntryId> id = dir_id(steamapps);
    if (!id) return;
    auto at = find_entry(ids, *id);
    if (at == ids.end()) {
      ids.push_back(*id);
      found.libraries.push_back({steamapps, steam});
    } else if (SteamLibrary& lib = found.libraries[at - ids.begin()]; lib.steam < 0) {
      lib.steam = steam;
    }
  }
};

// The libraries whose "steamapps/common" lies on `dir`, nearest first.
void libraries_on_path(const std::string& dir, Gathered& g) {
  // `end` ends a component that another follows.
  for (std::size_t end = dir.rfind('/'); end != std::string::npos && end > 0;) {
    std::size_t slash = dir.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    std::string_view name = std::string_view(dir).substr(slash + 1, end - slash - 1);
    std::size_t next = std::min(dir.find('/', end + 1), dir.size());
    std::string_view below = std::string_view(dir).substr(end + 1, next - end - 1);
    if (same_key(name, "steamapps") && same_key(below, "common")) g.add(dir.substr(0, end), -1);
    end = slash;
  }
}

}  // namespace

// In the "path" of each numbered block of the top-level "libraryfolders"
// block, or, in the file's older form, the value of each numbered key there.
std::vector<std::string> parse_library_folders(std::string_view text) {
  std::vector<std::string> paths;
  bool in_folders = false;
  int depth1_number = 0;  // inside a numbered block
  bool ok = read_key_values(text, 64, [&](const KeyValue& kv) {
    if (kv.depth == 0) in_folders = kv.block && same_key(kv.key, "libraryfolders");
    if (!in_folders) return true;
    if (kv.depth == 1) {
      depth1_number = kv.block && is_number(kv.key);
      if (!kv.block && is_number(kv.key) && !kv.value.empty()) paths.push_back(kv.value);
    } else if (kv.depth == 2 && depth1_number && !kv.block && same_key(kv.key, "path") &&
               !kv.value.empty()) {
      paths.push_back(kv.value);
    }
    return true;
  });
  if (!ok) paths.clear();
  return paths;
}

// LIBRARY/steamapps first, the one name to look at; only then the listing.
std::optional<std::string> steamapps_of(const std::string& library) {
  if (dir_id(library + "/steamapps")) return library + "/steamapps";
  std::optional<std::string> found;
  for_each_entry(library, [&](int, const char* name) {
    if (!found && same_key(name, "steamapps") && dir_id(library + "/" + name))
      found = library + "/" + name;
  });
  return found;
}

// Those on the path are LIBRARY/steamapps/common/..., nearest first; the
// installations' libraries include those of their libraryfolders.vdf.
// Libraries and installations reached by several paths count once. `home`
// may be null.
SteamLibraries steam_libraries(const std::string& dir, const char* home) {
  Gathered g;
  libraries_on_path(dir, g);
  std::vector<EntryId> root_ids;
  for (const char* root : kRoots) {
    if (!home) break;
    const std::string path = std::string(home) + "/" + root;
    std::optional<std::string> steamapps = steamapps_of(path);
    std::optional<EntryId> id = steamapps ? dir_id(*steamapps) : std::nullopt;
    if (!id || find_entry(root_ids, *id) != root_ids.end()) continue;
    root_ids.push_back(*id);
    const int steam = static_cast<int>(g.found.roots.size());
    g.found.roots.push_back(path);
    g.add(*steamapps, steam);
    const std::string vdf = *steamapps + "/libraryfolders.vdf";
    if (std::optional<std::string> text =
            read_capped_file(AT_FDCWD, vdf.c_str(), kLibraryFoldersMaxBytes))
      for (const std::string& library : parse_library_folders(*text))
        if (std::optional<std::string> s = steamapps_of(library)) g.add(*s, steam);
  }
  // A library that no installation lists is an installation of its own.
  int next = static_cast<int>(g.found.roots.size());
  for (SteamLibrary& lib : g.found.libraries)
    if (lib.steam < 0) lib.steam = next++;
  return std::move(g.found);
}

}  // namespace modprep
