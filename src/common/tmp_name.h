// The temporary name that every move passes through, in the working
// directory: a lock that other runs see, and so a name no journal may give
// an entry of its own.
#pragma once

namespace modprep {

/// Every entry is moved through this name in the working directory.
inline constexpr char kTmpName[] = "TMP_THIS_IS_A_VERY_TMP_NAME";

/// A file about to be removed is first renamed to kTmpName, this, and the process id of the run.
inline constexpr char kRemovalInfix[] = ".removed.";

}  // namespace modprep
