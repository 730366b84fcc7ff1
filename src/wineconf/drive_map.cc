#include "wineconf/drive_map.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/case_fold.h"
#include "common/failure.h"
#include "common/retry.h"
#include "common/warning.h"
#include "wineconf/launchers/launcher_record.h"
#include "wineconf/prefix_lookup.h"

namespace modprep {

namespace {

// The most bytes of a link target that are read.
constexpr std::size_t kLinkMax = 4095;

// The plain words for the drive directory `dir` that cannot be listed.
auto unread_drives_words(const std::string& dir) {
  return [&dir](const Failure& f) {
    int err = f.error_number();
    if (err == ENOENT || err == ENOTDIR)
      return "no Wine prefix found: there is no " + dir +
             "; set WINEPREFIX to the game's Wine prefix, or run the game once under Wine";
    bool denied = err == EACCES || err == EPERM;
    return with_reason("the Wine drives in " + dir + " cannot be read", err) +
           (denied ? "; make that folder readable for you" : "; mend that") +
           ", or set WINEPREFIX to the game's Wine prefix";
  };
}

// Every name of `dir` but "." and "..", in listing order. A read error after
// the open ends the listing there.
std::vector<std::string> read_listing(const std::string& dir) {
  DIR* d = repeat_interrupted([&] { return opendir(dir.c_str()); });
  if (!d) explained([&] { raise_sys_error(&dir); }, unread_drives_words(dir));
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

}  // namespace

// Relative: it does not begin with "/", and its second byte, or its third,
// is "/", with no line feed before it.
bool is_relative_target(std::string_view t) {
  // A path from the root, whatever follows its slash: /d/games is no path
  // below the drive directory.
  if (!t.empty() && t[0] == '/') return false;
  if (t.size() >= 2 && t[0] != '\n' && t[1] == '/') return true;
  return t.size() >= 3 && t[0] != '\n' && t[1] != '\n' && t[2] == '/';
}

// A relative target gets `drive_dir`/ before it. A directory named "unc",
// Wine's UNC shares, binds nothing. Unix_error "readlink" with the link's
// path when the link cannot be read.
void map_drive(const std::string& drive_dir, DriveMap& drive_map, const std::string& name) {
  std::string link = drive_dir + "/" + name;
  char buf[kLinkMax];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) {
    // Wine keeps the shares that UNC paths reach in the directory "unc",
    // which names no drive. Any other entry that is no link, and a "unc"
    // that is no directory, ends the run.
    int err = errno;
    struct stat st;
    if (err == EINVAL && name == kUncDir && lstat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return;
    std::string words =
        err == EINVAL
            ? link + " is no drive: only links belong there; move it out of " + drive_dir +
                  " and run modprep again"
            : with_reason("the Wine drive " + link + " cannot be read", err) +
                  "; mend it, or move it out of " + drive_dir + ", and run modprep again";
    throw with_plain(unix_error(err, "readlink", link), std::move(words));
  }
  std::string_view target(buf, static_cast<std::size_t>(n));
  std::string path;
  if (is_relative_target(target)) path = drive_dir + "/";
  path += target;
  drive_map.insert_or_assign(upper_case_bytes(name), std::move(path));
}

// Listed whole before the first link is read; Sys_error "dir: text" when the
// drive directory cannot be opened.
DriveMap build_drive_map(std::string* chosen_dir, std::string* source) {
  std::string drive_dir = wine_drive_dir(source);
  if (chosen_dir) *chosen_dir = drive_dir;
  std::vector<std::string> names = read_listing(drive_dir);
  DriveMap drive_map(21);
  for (const std::string& name : names) map_drive(drive_dir, drive_map, name);
  return drive_map;
}

// "/" and the home directory, which hold every game, lead nowhere in
// particular: the chain stops below them.
bool leads_to(const DriveMap& drive_map, const std::string& dir, const char* home) {
  const DirChain chain(dir, home);
  for (const auto& [key, path] : drive_map)
    if (chain.level_of(path)) return true;
  return false;
}

const std::string& lookup(const DriveMap& drive_map, const std::string& key) {
  auto it = drive_map.find(key);
  if (it == drive_map.end()) throw Not_found();
  return it->second;
}

}  // namespace modprep
