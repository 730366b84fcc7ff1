// The fields of a journal's records, each kind written and read back in one
// place: numbers, times, kinds of entry and escaped bytes. No field holds a
// space, a line feed or a backslash but in an escape, so that one space
// parts two fields and one line feed two records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/entry_id.h"

namespace modprep {

/// Splits `line` at each space into `fields`; two spaces in a row make an
/// empty field, which no reader takes.
void split_fields(std::string_view line, std::vector<std::string_view>& fields);

/// Appends `n` in decimal.
void append_number(std::string& out, std::uint64_t n);
/// The decimal number `field`, with no sign and no leading zero; none when
/// it is not one or does not fit.
std::optional<std::uint64_t> read_number(std::string_view field);
/// As read_number(), for a count of seconds, which fits a signed number.
std::optional<std::int64_t> read_seconds(std::string_view field);

/// Appends the time `t` as SECONDS.NANOSECONDS (nine digits), or "-" for
/// none or one before 1970.
void append_time(std::string& out, const std::optional<FileTime>& t);
/// Reads a time as append_time() writes it into `t`, none for "-". Returns
/// false when `field` is not one.
bool read_time(std::string_view field, std::optional<FileTime>& t);

/// The letter that stands for the kind `kind` (S_IFMT bits): f, d, l, p,
/// s, c, b, or '?' for none known.
char kind_letter(std::uint32_t kind);
/// Reads a letter of kind_letter() into `kind` (0 for '?'). Returns false
/// when `field` is not one.
bool read_kind(std::string_view field, std::uint32_t& kind);

/// Whether the byte `c` is written escaped: outside '!'..'~', or the
/// backslash.
constexpr bool needs_escape(char c) {
  return static_cast<unsigned char>(c - 0x21) > 0x7E - 0x21 || c == '\\';
}

/// Appends `bytes` as one field: every byte that needs_escape() as "\\xHH"
/// with lower-case hex digits.
void append_escaped(std::string& out, std::string_view bytes);
/// The bytes of `field`, or none when append_escaped() would not have
/// written it so (a bad escape, a byte that should be escaped, or one
/// escaped that need not be).
std::optional<std::string> read_escaped(std::string_view field);

/// Whether `name` is a name that a walk may have moved: one component,
/// neither "." nor "..", and never the temporary name, as no walk moves or
/// enters what lies there.
bool name_field_ok(std::string_view name);
/// Whether `path` is "." or "./" followed by names that name_field_ok() takes.
bool dir_field_ok(std::string_view path);

/// Reads four octal digits of permission bits into `mode`. Returns false
/// when `field` is not that.
bool read_mode(std::string_view field, std::uint32_t& mode);

}  // namespace modprep
