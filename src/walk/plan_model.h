// The model of the tree that the lowercasing plan walks: each directory's
// entries as the walk would find them, the names it would have taken and
// what a merge would have brought in, while each entry keeps the path where
// it lies on the disk now, from which alone it is read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "walk/pair_decision.h"

namespace modprep {

struct ModelDir;

/// One entry of the model.
struct ModelEntry {
  std::string name;  // its name in the model, once the walk's moves are made
  std::string disk;  // its path on the disk now ("./Sub/Name")
  mode_t kind = 0;   // S_IFMT bits; 0 when they cannot be had
  std::unique_ptr<ModelDir> dir{};  // a directory's entries, once read
};

/// A directory of the model.
struct ModelDir {
  std::vector<std::unique_ptr<ModelEntry>> entries;  // in the listing's order; none: moved out
  std::unordered_map<std::string, ModelEntry*> by_name;  // the names taken
  std::unordered_map<std::string, int> times;  // of each name the listing gives more than once
  int open_err = 0;    // why it cannot be opened, or 0
  int read_err = 0;    // why its listing stopped before its end, or 0
  bool empty_name = false;  // its listing gave an empty name, where the walk's reading stops
  int query_err = 0;   // why its entries' status cannot be queried, or 0
  int write_err = -1;  // why its entries cannot be renamed, 0 if they can; -1 not found out yet
};

/// Reads `entry`'s listing from the disk into entry.dir, unless it is read already.
ModelDir& read_model_dir(ModelEntry& entry, bool& openat2_refused);

/// Moves `slot`'s entry into `into` under its own name, as the last of its entries.
void move_into(ModelDir& into, std::unique_ptr<ModelEntry>& slot);

/// Takes `e` out of `dir`, as a set-aside moves it away.
void drop_entry(ModelDir& dir, const ModelEntry* e);

/// The pair decision for `entry` and the `holder` of its lower-case name, by their status and
/// change times on the disk now and the working directory's device `cwd_dev`, as the walk
/// with a journal decides; false, errno set, when a status cannot be had.
bool model_pair(const ModelEntry& entry, const ModelEntry& holder, std::uint64_t cwd_dev,
                PairDecision& decision);

/// The entry of `dir` that holds the name `name`, or null.
ModelEntry* holder_of(const ModelDir& dir, const std::string& name);

/// Why the entries of `dir` (its path on the disk `disk`) cannot be renamed, or 0; found once.
int rename_refusal(ModelDir& dir, const std::string& disk);

}  // namespace modprep
