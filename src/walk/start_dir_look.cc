#include "walk/start_dir_look.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/open_dir.h"
#include "common/retry.h"
#include "common/tmp_name.h"
#include "common/unique_fd.h"
#include "walk/dir_entries.h"

namespace modprep {

namespace {

// The name, as on disk, of a directory system32 (any case) in the open
// directory `fd`; none when it holds none or cannot be read to the end.
std::optional<std::string> system32_in(int fd) {
  std::optional<std::string> found;
  bool whole = for_each_entry(fd, [&](const char* name, unsigned char d_type) {
    if (!found && strcasecmp(name, "system32") == 0 && S_ISDIR(entry_kind(fd, name, d_type)))
      found = name;
    return true;
  });
  return whole ? found : std::nullopt;
}

// What the working directory holds that tells its look.
struct Holdings {
  bool tmp_name = false;             // an entry under the temporary name
  bool settings = false;             // an entry baldur.ini
  std::string drive_c;               // the first directory drive_c
  std::string dosdevices;            // the first directory dosdevices
  std::vector<std::string> windows;  // every directory windows
  std::string system32;              // the first directory system32
};

// Notes what the entry `name` of the open directory `fd`, of the listing's
// kind `d_type`, tells.
void note_entry(int fd, const char* name, unsigned char d_type, Holdings& holds) {
  if (std::strcmp(name, kTmpName) == 0) holds.tmp_name = true;
  if (strcasecmp(name, "baldur.ini") == 0) {
    holds.settings = true;
    return;
  }
  std::string* first = nullptr;
  if (strcasecmp(name, "drive_c") == 0) first = &holds.drive_c;
  if (strcasecmp(name, "dosdevices") == 0) first = &holds.dosdevices;
  if (strcasecmp(name, "system32") == 0) first = &holds.system32;
  bool windows = strcasecmp(name, "windows") == 0;
  bool wanted = first ? first->empty() : windows;
  if (!wanted || !S_ISDIR(entry_kind(fd, name, d_type))) return;
  if (first) *first = name;
  if (windows) holds.windows.emplace_back(name);
}

}  // namespace

// A windows directory that cannot be opened or read tells nothing. The
// working directory itself is opened by "." alone: no link is on the way.
StartDirLook look_of_working_dir() {
  UniqueFd fd(repeat_interrupted([] { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  Holdings holds;
  if (!fd || !for_each_entry(fd.get(), [&](const char* name, unsigned char d_type) {
        note_entry(fd.get(), name, d_type, holds);
        return true;
      }))
    return {};
  if (holds.tmp_name) return {.look = StartLook::kWalkCutShort, .found = {}};
  if (!holds.drive_c.empty()) return {.look = StartLook::kWinePrefix, .found = holds.drive_c};
  if (!holds.dosdevices.empty()) return {.look = StartLook::kWinePrefix, .found = holds.dosdevices};
  for (const std::string& windows : holds.windows) {
    std::string path;
    UniqueFd inside(open_below(fd.get(), windows, path));
    if (!inside) continue;
    if (std::optional<std::string> system32 = system32_in(inside.get()))
      return {.look = StartLook::kCDrive, .found = windows + "/" + *system32};
  }
  if (!holds.system32.empty()) return {.look = StartLook::kWindowsDir, .found = holds.system32};
  if (!holds.settings) return {.look = StartLook::kNoSettings, .found = {}};
  return {.look = StartLook::kInstallation, .found = {}};
}

}  // namespace modprep
