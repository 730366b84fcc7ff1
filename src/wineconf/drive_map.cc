#include "wineconf/drive_map.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/case_fold.h"
#include "common/failure.h"
#include "common/retry.h"
#include "wineconf/steam_library.h"

namespace modprep {

namespace {

// The most bytes of a link target that are read.
constexpr std::size_t kLinkMax = 4095;

// Every name of `dir` but "." and "..", in listing order. A read error after
// the open ends the listing there.
std::vector<std::string> read_listing(const std::string& dir) {
  DIR* d = repeat_interrupted([&] { return opendir(dir.c_str()); });
  if (!d) raise_sys_error(&dir);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(d);
  return names;
}

// Wine's directory of UNC shares, in the drive directory.
const std::string kUncDir = "unc";

// The drive directory of a prefix, below it.
constexpr std::string_view kPrefixDriveDir = "/dosdevices";

const std::string kWorkingDir = ".";

// The working directory's path as the system gives it: absolute, with every
// symbolic link resolved. Throws Sys_error ".: text".
std::string working_directory() {
  std::string path(256, '\0');
  while (!getcwd(path.data(), path.size())) {
    if (errno != ERANGE) raise_sys_error(&kWorkingDir);
    path.resize(2 * path.size());
  }
  path.resize(path.find('\0'));
  return path;
}

}  // namespace

std::optional<std::string> enclosing_prefix(const std::string& dir) {
  static constexpr std::string_view kDriveC = "/drive_c";
  // From the deepest "/drive_c" component up, so the nearest prefix wins.
  for (std::size_t at = dir.size(); at > 0;) {
    at = dir.rfind(kDriveC, at - 1);
    if (at == std::string::npos) break;
    std::size_t end = at + kDriveC.size();
    if (end != dir.size() && dir[end] != '/') continue;  // "/drive_cx"
    std::string prefix = dir.substr(0, at);
    // A "drive_c" without a drive directory beside it is no prefix (a mod's
    // folder, say); one that cannot be looked at is taken as none too.
    struct stat st;
    if (stat((prefix + std::string(kPrefixDriveDir)).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return prefix;
  }
  return std::nullopt;
}

std::string wine_drive_dir() {
  // The prefix named, as Wine itself takes it, or as Steam names it for a
  // game's own launch options; else the one the installation lies in, which
  // a game manager's prefix holds; else the one Steam made for the game
  // installed here; else the user's default.
  const char* named = std::getenv("WINEPREFIX");
  if (named && *named) return std::string(named) + std::string(kPrefixDriveDir);
  const char* compat_data = std::getenv("STEAM_COMPAT_DATA_PATH");
  struct stat st;
  if (compat_data && stat(compat_data, &st) == 0 && S_ISDIR(st.st_mode))
    return std::string(compat_data) + "/pfx" + std::string(kPrefixDriveDir);
  const std::string cwd = working_directory();
  if (std::optional<std::string> prefix = enclosing_prefix(cwd))
    return *prefix + std::string(kPrefixDriveDir);
  if (std::optional<std::string> prefix = steam_prefix(cwd))
    return *prefix + std::string(kPrefixDriveDir);
  const char* home = std::getenv("HOME");
  if (!home) throw Not_found();
  return std::string(home) + std::string(kDriveDirSuffix);
}

bool is_relative_target(std::string_view t) {
  // A path from the root, whatever follows its slash: /d/games is no path
  // below the drive directory.
  if (!t.empty() && t[0] == '/') return false;
  if (t.size() >= 2 && t[0] != '\n' && t[1] == '/') return true;
  return t.size() >= 3 && t[0] != '\n' && t[1] != '\n' && t[2] == '/';
}

void map_drive(const std::string& drive_dir, DriveMap& drive_map, const std::string& name) {
  std::string link = drive_dir + "/" + name;
  char buf[kLinkMax];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) {
    // Wine keeps the shares that UNC paths reach in the directory "unc",
    // which names no drive. Any other entry that is no link, and a "unc"
    // that is no directory, ends the run as before.
    int err = errno;
    struct stat st;
    if (err == EINVAL && name == kUncDir && lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return;
    errno = err;
    uerror("readlink", link);
  }
  std::string_view target(buf, static_cast<std::size_t>(n));
  std::string path;
  if (is_relative_target(target)) path = drive_dir + "/";
  path += target;
  drive_map.insert_or_assign(upper_case(name), std::move(path));
}

DriveMap build_drive_map() {
  std::string drive_dir = wine_drive_dir();
  std::vector<std::string> names = read_listing(drive_dir);
  DriveMap drive_map(21);
  for (const std::string& name : names) map_drive(drive_dir, drive_map, name);
  return drive_map;
}

const std::string& lookup(const DriveMap& drive_map, const std::string& key) {
  auto it = drive_map.find(key);
  if (it == drive_map.end()) throw Not_found();
  return it->second;
}

}  // namespace modprep
