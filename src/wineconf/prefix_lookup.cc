#include "wineconf/prefix_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/entry_id.h"
#include "common/failure.h"
#include "common/warning.h"
#include "wineconf/launchers/bottles.h"
#include "wineconf/launchers/heroic_library.h"
#include "wineconf/launchers/launcher_record.h"
#include "wineconf/launchers/lutris_games.h"
#include "wineconf/launchers/steam_library.h"

namespace modprep {

namespace {

// The drive directory of a prefix, below it.
constexpr std::string_view kPrefixDriveDir = "/dosdevices";

const std::string kWorkingDir = ".";

// The working directory's path; throws Sys_error ".: text".
std::string working_directory() {
  std::optional<std::string> path = working_dir_path();
  if (!path)
    explained([] { raise_sys_error(&kWorkingDir); }, [](const Failure& f) {
      return with_reason("the path of this folder cannot be found", f.error_number()) +
             "; cd to the game's folder again, or set WINEPREFIX to the game's Wine prefix";
    });
  return *path;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The drive directory of the prefix WINEPREFIX names. A launcher that runs
// a game with Proton may give its compatibility directory, which holds the
// prefix as "pfx", as both WINEPREFIX and STEAM_COMPAT_DATA_PATH.
std::string named_drive_dir(const std::string& named) {
  std::string drive_dir = named + std::string(kPrefixDriveDir);
  std::string inner = named + "/pfx" + std::string(kPrefixDriveDir);
  if (!is_dir(drive_dir) && is_dir(inner)) return inner;
  return drive_dir;
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A directory that Wine has made a prefix of: its drive directory and C:
// drive, and a registry file.
bool is_wine_prefix(const std::string& dir) {
  return is_dir(dir + std::string(kPrefixDriveDir)) && is_dir(dir + "/drive_c") &&
         (is_file(dir + "/user.reg") || is_file(dir + "/system.reg"));
}

}  // namespace

// Absolute, with every symbolic link resolved.
std::optional<std::string> working_dir_path() {
  std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
  if (!path) return std::nullopt;
  return std::string(path.get());
}

const char* named_prefix() {
  const char* named = std::getenv("WINEPREFIX");
  return named && *named ? named : nullptr;
}

// At each directory D of `dir`, from `dir` itself up: D's parent P, when D
// is P/drive_c and P/dosdevices is a directory; else, below HOME and "/",
// D/prefix or D/pfx when it is a Wine prefix (is_wine_prefix()). `dir` is
// absolute, as the system gives it; HOME is known by its identity.
std::optional<std::string> enclosing_prefix(const std::string& dir, const char* home) {
  static constexpr std::string_view kDriveC = "/drive_c";
  struct stat home_st, st;
  const bool has_home = home && *home && stat(home, &home_st) == 0;
  bool below_home = true;
  for (std::size_t end = dir.size(); end > 1 && end != std::string::npos;
       end = dir.rfind('/', end - 1)) {
    const std::string d = dir.substr(0, end);
    // A "drive_c" without a drive directory beside it is no prefix (a mod's
    // folder, say); one that cannot be looked at is taken as none too.
    if (d.size() > kDriveC.size() && d.substr(d.size() - kDriveC.size()) == kDriveC) {
      std::string prefix = d.substr(0, d.size() - kDriveC.size());
      if (is_dir(prefix + std::string(kPrefixDriveDir))) return prefix;
    }
    if (below_home && has_home && stat(d.c_str(), &st) == 0 && same_entry(st, home_st))
      below_home = false;
    for (const char* beside : {"/prefix", "/pfx"})
      if (below_home && is_wine_prefix(d + beside)) return d + beside;
  }
  return std::nullopt;
}

// Of the records of Steam, Heroic, Lutris and Bottles that name `dir`, the
// working directory's path as the system gives it, or a directory that holds
// it, the nearest (choose_prefix()); `home` is HOME's value or null. Throws
// what steam_records() and choose_prefix() throw.
std::optional<std::string> launcher_prefix(const std::string& dir, const char* home,
                                           std::string* record) {
  const DirChain chain(dir, home);
  std::vector<PrefixRecord> records = steam_records(dir, chain, home);
  for (std::vector<PrefixRecord> (*lookup)(const DirChain&, const char*) :
       {heroic_records, lutris_records, bottles_records})
    for (PrefixRecord& r : lookup(chain, home)) records.push_back(std::move(r));
  std::optional<std::string> prefix = choose_prefix(records);
  // The nearest record that gives it.
  const PrefixRecord* chosen = nullptr;
  for (const PrefixRecord& r : records)
    if (prefix && r.prefix == *prefix && (!chosen || r.level < chosen->level)) chosen = &r;
  if (record && chosen) *record = chosen->record;
  return prefix;
}

// The first of: "$WINEPREFIX/dosdevices" when WINEPREFIX is set and not
// empty, or "$WINEPREFIX/pfx/dosdevices" when only that one is a directory
// (a compatibility directory given as the prefix);
// "$STEAM_COMPAT_DATA_PATH/pfx/dosdevices" when that variable names a
// directory; "P/dosdevices" for the enclosing_prefix P of the working
// directory, the one it lies in or one beside it; "P/dosdevices" for its
// launcher_prefix P;
// "$HOME/.wine/dosdevices". Values are joined byte for byte. Sys_error ".:
// text" when the working directory's path cannot be had, what
// launcher_prefix throws, and Not_found when it comes to HOME and it is
// unset.
std::string wine_drive_dir(std::string* source) {
  std::string ignored;
  std::string& chosen_by = source ? *source : ignored;
  // The prefix named, as Wine itself takes it, or as Steam names it for a
  // game's own launch options; else the one the installation lies in, which
  // a game manager's prefix holds, or one that an installer or a launcher
  // laid out beside it; else the one a launcher keeps for the game
  // installed here; else the user's default.
  if (const char* named = named_prefix()) {
    std::string drive_dir = named_drive_dir(named);
    chosen_by = drive_dir.ends_with("/pfx" + std::string(kPrefixDriveDir))
                    ? "WINEPREFIX names its compatibility directory"
                    : "WINEPREFIX names it";
    return drive_dir;
  }
  const char* compat_data = std::getenv("STEAM_COMPAT_DATA_PATH");
  chosen_by = "STEAM_COMPAT_DATA_PATH names its compatibility directory";
  if (compat_data && is_dir(compat_data))
    return std::string(compat_data) + "/pfx" + std::string(kPrefixDriveDir);
  const std::string cwd = working_directory();
  const char* home = std::getenv("HOME");
  chosen_by = "this folder lies in its drive_c, or it lies beside this folder or above it";
  if (std::optional<std::string> prefix = enclosing_prefix(cwd, home))
    return *prefix + std::string(kPrefixDriveDir);
  std::string record;
  if (std::optional<std::string> prefix = launcher_prefix(cwd, home, &record)) {
    chosen_by = "a launcher's record of this game gives it: " + record;
    return *prefix + std::string(kPrefixDriveDir);
  }
  if (!home)
    throw with_plain(Not_found(),
                     "no Wine prefix found: neither HOME nor WINEPREFIX is set, and this folder "
                     "lies in no prefix; set WINEPREFIX to the game's Wine prefix");
  chosen_by = "the default, ~/.wine: no variable, enclosing prefix or launcher's record names one";
  return std::string(home) + std::string(kDriveDirSuffix);
}

}  // namespace modprep
