#include "wineconf/convert.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/failure.h"
#include "common/retry.h"
#include "common/warning.h"
#include "wineconf/prefix_lookup.h"

namespace modprep {

namespace {

// Writes `text` to `out` with every backslash turned into "/".
void write_slashed(OutChannel& out, std::string_view text) {
  char chunk[kStreamBufferSize];
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), sizeof chunk);
    std::replace_copy(text.begin(), text.begin() + n, chunk, '\\', '/');
    out.write(std::string_view(chunk, n));
    text.remove_prefix(n);
  }
}

const std::string kBaldurIni = "baldur.ini";
const std::string kLinuxIni = "linux.ini";

// What a file that a read or a write would wait on for ever is, for the
// report: a FIFO that nobody feeds or drains, or a socket. Nothing for any
// other kind.
const char* blocking_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "Is a FIFO";
  if (S_ISSOCK(mode)) return "Is a socket";
  return nullptr;
}

// Sys_error "path: kind" for the FIFO or socket (`kind`) in the place of the file `path`.
Sys_error no_file(const std::string& path, const char* kind) {
  return with_plain(Sys_error(path + ": " + kind),
                    path + " is no regular file (" + kind + "); " +
                        (path == kBaldurIni ? "put the game's settings file in its place"
                                            : "remove it") +
                        " and run modprep again");
}

// Throws for the failed open of `path`: Sys_error "path: Is a socket" (or a
// FIFO) when that is why it was refused (ENXIO: a socket, or a FIFO opened
// for writing that nobody reads), else the system's text.
[[noreturn]] void raise_open_error(const std::string& path) {
  int err = errno;
  struct stat st;
  if (err == ENXIO && stat(path.c_str(), &st) == 0)
    if (const char* kind = blocking_kind(st.st_mode)) throw no_file(path, kind);
  errno = err;
  raise_sys_error(&path);
}

// Takes O_NONBLOCK off `fd`, opened with it so that the open itself cannot
// wait; a device is then read and written blocking, as by any program.
void make_blocking(int fd, const std::string& path) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) raise_sys_error(&path);
}

// Opens "baldur.ini" for reading. A FIFO or a socket ends the run with a
// report rather than a read that waits for ever; the kind is taken from the
// open descriptor, so it is the kind of what will be read.
std::unique_ptr<InChannel> open_baldur_ini() {
  int fd = repeat_interrupted(
      [] { return ::open(kBaldurIni.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) raise_open_error(kBaldurIni);
  struct stat st;
  if (fstat(fd, &st) != 0) raise_sys_error(&kBaldurIni);
  // Like every file of a failed run, the descriptor is left to the exit.
  if (const char* kind = blocking_kind(st.st_mode)) throw no_file(kBaldurIni, kind);
  if (!S_ISREG(st.st_mode)) make_blocking(fd, kBaldurIni);
  return std::make_unique<InChannel>(fd);
}

// Opens "linux.ini" for writing, created with mode 0666 before the umask, and
// empties it, keeping whole flushes. When it is the very file that
// `baldur_fd` reads (a symbolic link or a hard link to "baldur.ini", or a
// chain of them), emptying it would destroy the input: the run ends with a
// report and both are left as they were. The two open descriptors are
// compared, not the names, so nothing can be swapped in between the check
// and the truncation. A link to any other file is followed. A FIFO or a
// socket ends the run with a report, as for "baldur.ini".
std::unique_ptr<OutChannel> open_linux_ini(int baldur_fd) {
  int fd = repeat_interrupted(
      [] { return ::open(kLinuxIni.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666); });
  if (fd < 0) raise_open_error(kLinuxIni);
  struct stat in, out;
  if (fstat(baldur_fd, &in) != 0) raise_sys_error(&kBaldurIni);
  if (fstat(fd, &out) != 0) raise_sys_error(&kLinuxIni);
  // Like every file of a failed run, the descriptor is left to the exit.
  if (same_entry(in, out))
    throw with_plain(Sys_error(kLinuxIni + ": Same file as " + kBaldurIni),
                     "linux.ini is another name of baldur.ini, which writing it would erase; "
                     "remove linux.ini (baldur.ini stays) and run modprep again");
  if (const char* kind = blocking_kind(out.st_mode)) throw no_file(kLinuxIni, kind);
  // Only a regular file has a length to cut; a device is written as it is,
  // as opening it with O_TRUNC would leave it.
  if (!S_ISREG(out.st_mode))
    make_blocking(fd, kLinuxIni);
  else if (repeat_interrupted([&] { return ftruncate(fd, 0); }) != 0)
    raise_sys_error(&kLinuxIni);
  return std::make_unique<OutChannel>(fd, true);
}

// Warns of the path of `piece`, on line `line_no`, when it leads nowhere,
// and of a directory on its way that could not be read, once for each.
void warn_astray(std::size_t line_no, std::string_view piece, const DiskPath& found) {
  if (!found.unread.empty())
    warn(with_reason("cannot read " + found.unread, found.error) +
         "; the names below it keep the case that baldur.ini gives them");
  if (found.on_disk != OnDisk::kMissing) return;
  const std::string line = "line " + std::to_string(line_no) + " of baldur.ini";
  std::string_view rest = piece.substr(2 + found.rest);
  if (found.path.size() + rest.size() >= PATH_MAX) {
    warn(line + " names a path of " + std::to_string(found.path.size() + rest.size()) +
         " bytes, too long for any file; check that line");
    return;
  }
  std::string path = found.path + std::string(rest);
  std::replace(path.begin(), path.end(), '\\', '/');
  warn(line + ": " + path + " does not exist, so the game will not find it; check that line");
}

// Plain words for baldur.ini that cannot be opened, read or closed.
std::string baldur_ini_words(const Failure& f) {
  if (f.error_number() == ENOENT)
    return "there is no baldur.ini here, so this does not look like the game's folder; run "
           "modprep in the folder that holds baldur.ini";
  return with_reason("baldur.ini cannot be read", f.error_number()) +
         "; it must be the game's settings file, a file you may read";
}

// Plain words for linux.ini that cannot be opened for writing.
std::string unopened_linux_ini_words(const Failure& f) {
  return with_reason("linux.ini cannot be written", f.error_number()) +
         "; make it writable for you, or move away what stands in its place, and run modprep "
         "again";
}

// Plain words for linux.ini that cannot take its lines.
std::string unwritten_linux_ini_words(const Failure& f) {
  return with_reason("linux.ini cannot be written", f.error_number()) +
         "; it holds the paths written until then; make room for it and run modprep again";
}

// Plain words for a failure at the piece `piece` of the line `number` of baldur.ini.
std::string piece_words(const Failure& f, std::size_t number, std::string_view piece) {
  std::string line = "line " + std::to_string(number) + " of baldur.ini ";
  if (dynamic_cast<const Not_found*>(&f))
    return line + "names the drive " + upper_case_bytes(piece.substr(0, 2)) +
           ", which the Wine prefix does not have; add that drive with winecfg, or mend the "
           "line, and run modprep again";
  if (dynamic_cast<const Invalid_argument*>(&f))
    return line + "has an empty path, or one of one letter (two ; or = in a row, most often); "
           "mend that line and run modprep again";
  return unwritten_linux_ini_words(f);
}

// A prefix that WINEPREFIX names and whose drives do not lead to the working
// directory is most likely another game's: linux.ini would point into it.
void warn_if_elsewhere(const DriveMap& drive_map, const char* named) {
  std::optional<std::string> cwd = working_dir_path();
  if (cwd && !leads_to(drive_map, *cwd, std::getenv("HOME")))
    warn("WINEPREFIX names " + std::string(named) +
         ", which has no drive leading here, so linux.ini may point into another game's prefix; "
         "set WINEPREFIX to this game's prefix, or unset it");
}

}  // namespace

// The line is "CD1:=", the drive's path joined to `piece` from its third byte
// on, every backslash made "/" and the names below the drive's path spelled
// as on the disk, and a line feed. Invalid_argument "String.sub" for a piece
// under two bytes, Not_found when the upper-cased drive key is not mapped.
DiskPath translate_path(std::string_view piece, const DriveMap& drive_map, DirCache& dirs,
                        OutChannel& out) {
  if (piece.size() < 2) throw Invalid_argument("String.sub");
  std::string drive = lookup(drive_map, upper_case_bytes(piece.substr(0, 2)));
  std::replace(drive.begin(), drive.end(), '\\', '/');
  DiskPath found = spell_as_on_disk(drive, piece.substr(2), dirs);
  out.write("CD1:=");
  out.write(found.path);
  write_slashed(out, piece.substr(2 + found.rest));
  out.write("\n");
  out.flush();
  return found;
}

namespace {

// Converts line `line_no` of baldur.ini, warning of each path that leads
// nowhere; returns how many lines it wrote. A file written on Windows ends
// its lines with CR LF: the carriage return is no part of the last path.
std::size_t convert_line(std::string_view line, std::size_t line_no, const DriveMap& drive_map,
                         DirCache& dirs, OutChannel& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_drive_path_line(line)) return 0;
  PieceCursor pieces(line);
  std::string_view piece;
  pieces.next(piece);  // the blanks and the key
  std::size_t written = 0;
  explained(
      [&] {
        for (; pieces.next(piece); ++written)
          warn_astray(line_no, piece, translate_path(piece, drive_map, dirs, out));
      },
      [&](const Failure& f) { return piece_words(f, line_no, piece); });
  return written;
}

}  // namespace

// Writes a "CD1:=" line for every path of every drive-path line. Every
// failure but the end of baldur.ini passes out: Sys_error "linux.ini: Same
// file as baldur.ini" when the one is the other, before anything is
// emptied, and "baldur.ini: Is a FIFO" (or "Is a socket", or the same for
// linux.ini) rather than a wait for ever.
void convert_with(const DriveMap& drive_map, OutChannel* preview) {
  if (const char* named = named_prefix()) warn_if_elsewhere(drive_map, named);
  // Past a file size limit a write must fail (EFBIG) as on a full disk, so
  // that linux.ini is cut back to whole lines and the run ends with a report;
  // the signal's default action would end it in the middle of a line.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0) raise_sys_error();
  std::unique_ptr<InChannel> in = explained(open_baldur_ini, baldur_ini_words);
  std::unique_ptr<OutChannel> file;
  if (!preview)
    file = explained([&] { return open_linux_ini(in->fd()); }, unopened_linux_ini_words);
  OutChannel* out = preview ? preview : file.get();
  DirCache dirs;
  std::size_t written = 0;
  for (std::size_t line_no = 1;; ++line_no) {
    std::string_view line;
    try {
      line = in->input_line();
    } catch (const End_of_file&) {
      break;
    } catch (Failure& f) {
      f.set_plain(baldur_ini_words(f));
      throw;
    }
    written += convert_line(line, line_no, drive_map, dirs, *out);
  }
  if (file) explained([&] { file->close(); }, unwritten_linux_ini_words);
  explained([&] { in->close(); }, baldur_ini_words);
  if (written == 0)
    warn("linux.ini is empty: baldur.ini has no line that names the game's folders (HD0:=, "
         "CD1:=...); check that this is the game's own baldur.ini");
}

// Built whole first, so that a failure there leaves "linux.ini" untouched.
void get_wine_cfg() { convert_with(build_drive_map(), nullptr); }

}  // namespace modprep
