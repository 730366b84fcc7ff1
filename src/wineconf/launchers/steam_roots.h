// Where Steam keeps its games: the libraries of each Steam installation.
// An installation's root (~/.steam/steam, ~/.local/share/Steam, those of the
// Flatpak and the Snap, ...) holds its first library, and its
// steamapps/libraryfolders.vdf lists the others, such as a second disk or
// an SD card. A library's "steamapps" may be spelt in any case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modprep {

/// The largest libraryfolders.vdf read; a larger one is passed over unread.
inline constexpr std::size_t kLibraryFoldersMaxBytes = 1 << 20;

/// The library paths of libraryfolders.vdf, in order; nothing for text that is not KeyValues.
std::vector<std::string> parse_library_folders(std::string_view text);

/// The directory of `library` that is "steamapps" in any case, when there is one.
std::optional<std::string> steamapps_of(const std::string& library);

/// A library, known by its steamapps directory.
struct SteamLibrary {
  std::string steamapps;
  int steam;  // which installation it belongs to: an index into SteamLibraries::roots,
              // or past its end for a library that no installation lists
};

/// The libraries found, and the installations they belong to.
struct SteamLibraries {
  std::vector<SteamLibrary> libraries;  // each once, as its directory is known
  std::vector<std::string> roots;       // the installations' roots
};

/// The libraries on the working directory's path `dir`, then those of the installations in `home`.
SteamLibraries steam_libraries(const std::string& dir, const char* home);

}  // namespace modprep
