// The temporary name that every move passes through, in the working
// directory: a lock that other runs see, and so a name no journal may give
// an entry of its own.
#pragma once

namespace modprep {

/// Every entry is moved through this name in the working directory.
inline constexpr char kTmpName[] = "TMP_THIS_IS_A_VERY_TMP_NAME";

}  // namespace modprep
