#include "leftover/leftover_note.h"

#include <fcntl.h>

#include <cerrno>

#include "common/warning.h"
#include "journal/journal_store.h"

namespace modprep {

namespace {

// A byte that needs no quoting in either shell, wherever it stands in a word
// that starts with neither '-' nor '~'.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
}

// A byte that a terminal could take for a control, or that a copy from it
// could change: those are written as escapes.
bool escaped(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte >= 0x7F;
}

// The kind of an entry of mode `mode`.
std::string kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return S_ISREG(mode) ? "a file" : "a special file";
}

// What an entry of status `st` is, for a user who meets it under the
// temporary name. A file's other names may lie outside the tree.
std::string kind_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return kind_of_mode(st.st_mode);
  if (st.st_nlink > 1) return "a file with more than one name";
  return st.st_size == 0 ? "an empty file" : "a file";
}

// What the entry of status `st` under a temporary name is, as `left` tells.
std::string leftover_what(const Leftover& left, const struct stat& st) {
  switch (left.kind) {
    case LeftoverKind::kUnknown:
      return kind_of(st);
    case LeftoverKind::kMoved: {
      std::string old_path = shown_path(left.dir + "/" + left.old_name);
      std::string lower_path = shown_path(left.dir + "/" + left.lower_name);
      if (left.placeholder.empty()) return old_path + " (on its way to " + lower_path + ")";
      if (left.placeholder == left.lower_name)
        return old_path + " (on its way to " + lower_path +
               ", which is now an empty file modprep made)";
      return old_path + " (on its way to " + lower_path + "; " + old_path +
             " is now an empty file modprep made)";
    }
    case LeftoverKind::kSecondName:
      return "a spare name of " + shown_path(left.other);
    case LeftoverKind::kPlaceholder:
      return std::string(S_ISDIR(st.st_mode) ? "an empty directory" : "an empty file") +
             " modprep made";
  }
  return kind_of(st);
}

// Why the entry that `left` tells of stays under a temporary name.
std::string leftover_why(const Leftover& left) {
  if (left.kind == LeftoverKind::kUnknown)
    return "modprep has no record of it (see LEFTOVERS in modprep(1))";
  if (left.at_work) return at_work_note(left.cwd);
  return leftover_source(left) + ", which left it there, has ended (see LEFTOVERS in modprep(1))";
}

}  // namespace

std::string at_work_note(std::string_view dir, std::string_view outcome) {
  std::string note = "another modprep is at work in ";
  note += dir;
  note += outcome;
  note += "; run modprep again once it has ended";
  return note;
}

JournalWay journal_way(MoveWay way) {
  switch (way) {
    case MoveWay::kFlag:
      return JournalWay::kFlag;
    case MoveWay::kLinks:
      return JournalWay::kLinks;
    case MoveWay::kPlaceholders:
      return JournalWay::kPlaceholders;
    case MoveWay::kUnknown:
      break;
  }
  return JournalWay::kUnknown;
}

std::string leftover_source(const Leftover& left) {
  return (left.by_undo ? "the undo of the lowercasing of " : "the lowercasing of ") +
         journal_date(left.start);
}

// Bare when every byte is plain, in single quotes when no byte is a control
// or above 0x7F, else as $'...' with "\n", "\t" and "\xHH" for those: the
// word holds only printable ASCII, so escape_controls leaves it as it is. A
// relative path starting with '-' gets "./" before it.
std::string shell_word(std::string_view path) {
  std::string bytes;
  if (!path.empty() && path[0] == '-') bytes = "./";
  bytes += path;
  bool all_plain = !bytes.empty(), any_escaped = false;
  for (char c : bytes) {
    all_plain = all_plain && plain(c);
    any_escaped = any_escaped || escaped(c);
  }
  if (all_plain) return bytes;
  std::string word;
  if (!any_escaped) {
    word = "'";
    for (char c : bytes) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  // Two hex digits always: neither shell reads a third, so the byte after
  // an escape stays itself.
  constexpr char kHex[] = "0123456789abcdef";
  word = "$'";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      word += "\\n";
    } else if (c == '\t') {
      word += "\\t";
    } else if (escaped(c)) {
      word += "\\x";
      word += kHex[byte >> 4];
      word += kHex[byte & 15];
    } else {
      if (c == '\\' || c == '\'') word += '\\';
      word += c;
    }
  }
  return word + "'";
}

// What it is: an entry on its way from its old name to its lower-case one,
// a second name, a placeholder, or of a kind that no journal knows.
std::string leftover_note(const Leftover& left, const struct stat& st) {
  return leftover_what(left, st) +
         " is under the temporary name, and stays as it is: " + leftover_why(left);
}

// What stays is a second name of `path` or a placeholder under `tmp` (its
// path from the working directory), or an empty placeholder under `target`.
// Its command removes only what is still a second name of `path` or still
// empty, and a placeholder that another program has filled gets none.
std::string stray_note(const MoveResult& move, const std::string& path, bool is_dir,
                       const std::string& target, const std::string& tmp) {
  // An empty file is removed only while it is one: find neither follows a
  // link nor takes anything else.
  auto remove_empty_file = [](const std::string& name) {
    return "find " + shell_word(shown_path(name)) + " -maxdepth 0 -type f -empty -delete";
  };
  if (move.placeholder_err != 0)
    return "; " +
           with_reason("an empty file modprep made stays as " + shown_path(target),
                       move.placeholder_err) +
           " (remove it with: " + remove_empty_file(target) + ")";
  if (move.stray_err == 0) return "";
  const std::string stays =
      shown_path(tmp) + (tmp == kTmpName ? " stays in this directory as " : " stays as ");
  const std::string word = shell_word(shown_path(tmp));
  if (move.stray_is_link)
    // Removed only while it is still the same file as `path`, and no link.
    return "; " + with_reason(stays + "a spare name of " + shown_path(path), move.stray_err) +
           " (remove that name with: [ " + word + " -ef " + shell_word(shown_path(path)) +
           " ] && [ ! -L " + word + " ] && rm " + word + ")";
  if (is_dir && (move.stray_err == ENOTEMPTY || move.stray_err == EEXIST))
    // What is in it now is another program's: no removal is advised.
    return "; " +
           with_reason(stays + "a directory modprep made, which another program has filled",
                       move.stray_err) +
           " (see LEFTOVERS in modprep(1))";
  return "; " +
         with_reason(stays + (is_dir ? "an empty directory" : "an empty file") + " modprep made",
                     move.stray_err) +
         " (remove it with: " + (is_dir ? "rmdir " + word : remove_empty_file(tmp)) + ")";
}

// For kKept, kReplaced and kRenamedLeft: why it keeps its name or what
// stays, and the command that removes it. What holds a taken temporary name
// is looked up in the journals.
std::string move_note(const EntryMove& move, const std::string& path, const std::string& lower_path,
                      bool is_dir) {
  if (move.end == EntryEnd::kRenamedLeft)
    return "renamed to " + shown_path(lower_path) + stray_note(move.left, lower_path, is_dir);
  if (move.end == EntryEnd::kReplaced)
    return replaced_note(move) + stray_note(move.left, path, is_dir, lower_path);
  std::string what;
  if (move.step == EntryStep::kToTarget) {
    what = move.err == EEXIST
               ? "not renamed: " + shown_path(lower_path) + " already exists"
               : with_reason("cannot be renamed to " + shown_path(lower_path), move.err);
    return what + stray_note(move.left, path, is_dir, move.left_at_target ? lower_path : path);
  }
  if (move.err == EEXIST) {
    what = std::string("not renamed: the temporary name ") + kTmpName +
           " is taken in this directory";
    Status st;
    if (query_status(AT_FDCWD, kTmpName, AT_SYMLINK_NOFOLLOW, st) == 0) {
      Leftover left = find_leftover(AT_FDCWD, ".", st);
      if (left.kind != LeftoverKind::kUnknown && left.at_work)
        what = "not renamed: " + at_work_note(left.cwd);
      else
        what += " by " + leftover_what(left, st) + ": " + leftover_why(left);
    } else {
      what += ": another modprep holds it for a moment; run modprep again";
    }
  } else {
    what = with_reason(std::string("cannot be moved to ") + kTmpName, move.err);
  }
  return what + stray_note(move.left, path, is_dir);
}

std::string replaced_note(const EntryMove& move) {
  return std::string("moved to ") + kTmpName + ", where another program then put " +
         kind_of_mode(move.found) +
         " in its place; modprep leaves both there (see LEFTOVERS in modprep(1))";
}

// The command puts the entry back should it still be there; a placeholder
// may stay under `lower_path`.
std::string unchecked_warning(const std::string& path, const EntryMove& move, bool is_dir,
                              const std::string& lower_path) {
  return shown_path(path) + ": moved to " + kTmpName + " in this directory, " +
         with_reason("which cannot be checked now", move.err) +
         "; if it is still there, put it back with: mv -n -T " + kTmpName + " " +
         shell_word(shown_path(path)) + stray_note(move.left, path, is_dir, lower_path);
}

std::string stranded_warning(const std::string& path, const MoveResult& back, bool is_dir) {
  // -T: a directory that has taken the name since is not moved into.
  return shown_path(path) + ": left in this directory as " + kTmpName + " (" +
         with_reason("the move back failed", back.err) + "); put it back with: mv -n -T " +
         kTmpName + " " + shell_word(shown_path(path)) + stray_note(back, path, is_dir, path);
}

}  // namespace modprep
