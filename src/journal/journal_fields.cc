#include "journal/journal_fields.h"

#include <sys/stat.h>

#include <charconv>
#include <optional>

#include "common/case_fold.h"
#include "common/tmp_name.h"

namespace modprep {

namespace {

// A decimal number that fits `Int`, with no sign and no leading zero.
template <typename Int>
std::optional<Int> number(std::string_view field) {
  if (field.empty() || field.size() > 20 || (field.size() > 1 && field[0] == '0')) return {};
  for (char c : field)
    if (c < '0' || c > '9') return {};
  Int n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || end != field.data() + field.size()) return {};
  return n;
}

// Splits `line` at single spaces into exactly `count` fields.
bool split(std::string_view line, std::size_t count, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t pos = 0;
  for (;;) {
    std::size_t space = line.find(' ', pos);
    fields.push_back(line.substr(pos, space == std::string_view::npos ? space : space - pos));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return fields.size() == count;
}

// A name that a walk may have moved: the temporary name is never one, as
// no walk moves or enters what lies there.
bool entry_name_ok(std::string_view name) { return journal_name_ok(name) && name != kTmpName; }

// "." or "./" followed by names that entry_name_ok() takes.
bool dir_path_ok(std::string_view path) {
  if (path == ".") return true;
  if (path.substr(0, 2) != "./" || path.size() == 2) return false;
  std::size_t pos = 2;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (!entry_name_ok(path.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

bool way_ok(std::string_view field, JournalWay& way) {
  if (field.size() != 1) return false;
  switch (field[0]) {
    case '?':
    case 'f':
    case 'l':
    case 'p':
      way = static_cast<JournalWay>(field[0]);
      return true;
  }
  return false;
}

// A time as append_time() writes it: SECONDS.NANOSECONDS, or "-" for none
// (into `t` as none).
bool time_ok(std::string_view field, std::optional<FileTime>& t) {
  t.reset();
  if (field == "-") return true;
  std::size_t dot = field.find('.');
  if (dot == std::string_view::npos || field.size() - dot - 1 != 9) return false;
  auto sec = number<std::int64_t>(field.substr(0, dot));
  std::string_view ns = field.substr(dot + 1);
  std::int64_t nsec = 0;
  for (char c : ns) {
    if (c < '0' || c > '9') return false;
    nsec = nsec * 10 + (c - '0');
  }
  if (!sec) return false;
  t = FileTime{*sec, nsec};
  return true;
}

// A kind's letter, as kind_letter() writes it, into `kind` (0 for '?').
bool kind_ok(std::string_view field, std::uint32_t& kind) {
  static constexpr std::uint32_t kKinds[] = {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO,
                                             S_IFSOCK, S_IFCHR, S_IFBLK, 0};
  for (std::uint32_t k : kKinds)
    if (field.size() == 1 && field[0] == kind_letter(k)) {
      kind = k;
      return true;
    }
  return false;
}

// The device and inode of the fields `f[at]`, `f[at + 1]`, into `id`.
bool numbers_ok(const std::vector<std::string_view>& f, std::size_t at, EntryId& id) {
  auto dev = number<std::uint64_t>(f[at]), ino = number<std::uint64_t>(f[at + 1]);
  if (!dev || !ino) return false;
  id.dev = *dev;
  id.ino = *ino;
  return true;
}

}  // namespace

bool read_cwd_fields(std::string_view line, std::vector<std::string_view>& f,
                     JournalRecord& record) {
  if (!split(line, 5, f) || !numbers_ok(f, 1, record.id) || !time_ok(f[3], record.id.born))
    return false;
  auto path = unescape_field(f.back());
  if (!path || path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos)
    return false;
  record.id.kind = S_IFDIR;
  record.path = std::move(*path);
  return true;
}

bool read_seconds_fields(std::string_view line, std::vector<std::string_view>& f,
                         JournalRecord& record) {
  auto seconds = split(line, 2, f) ? number<std::int64_t>(f[1]) : std::nullopt;
  if (!seconds) return false;
  record.seconds = *seconds;
  return true;
}

bool read_dir_fields(std::string_view line, std::vector<std::string_view>& f,
                     JournalRecord& record) {
  record.id = {};
  if (!split(line, 6, f) || !numbers_ok(f, 1, record.id) || !time_ok(f[3], record.id.born))
    return false;
  record.id.kind = S_IFDIR;
  auto path = way_ok(f[4], record.way) ? unescape_field(f[5]) : std::nullopt;
  if (!path || !dir_path_ok(*path)) return false;
  record.path = std::move(*path);
  return true;
}

bool read_move_fields(std::string_view line, std::vector<std::string_view>& f,
                      JournalRecord& record) {
  record.id = {};
  if (!split(line, 8, f) || !numbers_ok(f, 1, record.id) || !kind_ok(f[3], record.id.kind) ||
      !time_ok(f[4], record.id.born) || !time_ok(f[5], record.id.modified))
    return false;
  auto old_name = unescape_field(f[6]);
  auto lower_name = old_name ? unescape_field(f[7]) : std::nullopt;
  if (!lower_name || !entry_name_ok(*old_name) || *lower_name != lower_case(*old_name))
    return false;
  record.old_name = std::move(*old_name);
  record.lower_name = std::move(*lower_name);
  return true;
}

bool read_end_fields(std::string_view line, std::vector<std::string_view>& f,
                     JournalRecord& record) {
  record.time.reset();
  return split(line, 2, f) && time_ok(f[1], record.time) && record.time;
}

}  // namespace modprep
