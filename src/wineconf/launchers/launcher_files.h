// Reading a file that another program wrote and may have made anything of:
// a launcher's record, a manifest. Such a file is read only when it is a
// regular file of a bounded size, and never in a way that can wait.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace modprep {

/// The whole of the file `name`, relative to the directory `dir_fd` (or to
/// the working directory with AT_FDCWD), opened without following a final
/// symbolic link and without blocking. Nothing when it is no regular file,
/// is larger than `max_bytes`, or cannot be opened or read whole.
std::optional<std::string> read_capped_file(int dir_fd, const char* name, std::size_t max_bytes);

/// The largest launcher's record read; a larger one is passed over unread.
inline constexpr std::size_t kRecordMaxBytes = 4 << 20;

/// The largest YAML record read: the YAML library's tree of a file takes
/// many times its size.
inline constexpr std::size_t kYamlMaxBytes = 1 << 20;

/// Calls `use` with every name of the directory `dir` but "." and "..",
/// and a descriptor of `dir`; all of `dir` is passed over when it cannot be
/// listed, and a read error ends the listing there.
void for_each_entry(const std::string& dir,
                    const std::function<void(int dir_fd, const char* name)>& use);

/// Calls `use` with the path and the bytes of every file of the directory
/// `dir` whose name ends in `suffix` (and is longer), as read_capped_file
/// reads it with `max_bytes`; files it cannot read are passed over, and so
/// is all of `dir` when it cannot be listed.
void for_each_record(const std::string& dir, std::string_view suffix, std::size_t max_bytes,
                     const std::function<void(const std::string&, const std::string&)>& use);

}  // namespace modprep
