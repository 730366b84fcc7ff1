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

/// The bytes of the regular file `name` of `dir_fd`, at most `max_bytes`; nothing otherwise.
std::optional<std::string> read_capped_file(int dir_fd, const char* name, std::size_t max_bytes);

/// The largest launcher's record read; a larger one is passed over unread.
inline constexpr std::size_t kRecordMaxBytes = 4 << 20;

/// The largest YAML record read: the YAML library's tree takes many times a file's size.
inline constexpr std::size_t kYamlMaxBytes = 1 << 20;

/// Calls `use` with a descriptor of `dir` and each of its names but "." and "..", as far as
/// listed; returns 0 when listed to the end, else the error of the open or read that failed.
int for_each_entry(const std::string& dir,
                    const std::function<void(int dir_fd, const char* name)>& use);

/// Calls `use` with the path and bytes of each file of `dir` named *`suffix` that can be read.
void for_each_record(const std::string& dir, std::string_view suffix, std::size_t max_bytes,
                     const std::function<void(const std::string&, const std::string&)>& use);

}  // namespace modprep
