// The conversion of "baldur.ini" drive-path lines into "linux.ini".
#pragma once

#include <cstddef>
#include <string_view>

#include "common/stream.h"
#include "wineconf/drive_path_line.h"
#include "wineconf/disk_case.h"
#include "wineconf/drive_map.h"

namespace modprep {

/// The conversion question, written before its first prompt.
inline constexpr std::string_view kConvertQuestion =
    "Do you want to generate linux.ini from baldur.ini?\n"
    "(needed once per installation)\n";

/// Writes and flushes the "CD1:=" line of `piece`, spelled as on the disk, and returns what the
/// disk holds of it; throws Invalid_argument, Not_found.
DiskPath translate_path(std::string_view piece, const DriveMap& drive_map, DirCache& dirs,
                        OutChannel& out);

/// Writes the lines of `drive_map` into linux.ini, or when `preview` is not null into it alone,
/// linux.ini untouched; throws as get_wine_cfg().
void convert_with(const DriveMap& drive_map, OutChannel* preview);

/// The conversion question's action: writes linux.ini from baldur.ini's drive-path lines.
void get_wine_cfg();

}  // namespace modprep
