#include "walk/lowercase_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/case_fold.h"
#include "common/entry_id.h"
#include "common/entry_rule.h"
#include "common/warning.h"
#include "walk/pair_decision.h"
#include "walk/plan_leftover.h"
#include "walk/plan_model.h"

namespace modprep {

namespace {

// One plan under way.
struct Plan {
  const PlanSteps& each;
  bool stopped = false;  // the walk would stop here, or `each` stopped the plan
  bool openat2_refused = false;
  bool start_opened = false;
  std::uint64_t cwd_dev = 0;  // the working directory's, where set-asides go
};

// The directories a loop found to enter after it, with their paths.
using Subdirs = std::vector<std::pair<ModelEntry*, std::string>>;

// `path` as the walk names it ("./a"), as a player types it ("a").
std::string typed(const std::string& path) {
  return path.starts_with("./") ? path.substr(2) : path;
}

// Hands `step` on; false once the plan is stopped.
bool emit(Plan& plan, PlanStep step) {
  if (!plan.each(step)) plan.stopped = true;
  return !plan.stopped;
}

// Ends the loop of `dir` at `path` for `what`, as the walk warns; returns false.
bool loop_ends(Plan& plan, const std::string& dir, const std::string& path, std::string what) {
  emit(plan, {.kind = PlanKind::kKept,
              .path = path,
              .why = std::move(what) + "; the rest of " + typed(dir) + " would keep its names",
              .leaves = true});
  return false;
}

// Why a hidden entry, a link or a name set aside for removal keeps a name with a capital.
bool left_alone(Plan& plan, const std::string& path, EntryRule rule) {
  return emit(plan, {.kind = PlanKind::kKept,
                     .path = path,
                     .why = rule == EntryRule::kHidden
                                ? "its name begins with a dot, and hidden entries are left alone"
                            : rule == EntryRule::kLink
                                ? "a link is never renamed nor followed"
                                : "an earlier modprep set it aside to remove it, and a run "
                                  "removes it once that one has stopped"});
}

bool merge_level(Plan& plan, ModelEntry& from, const std::string& from_path, ModelEntry& into,
                 const std::string& into_path);

// Tells that `path` would be set aside, `later` having been changed later.
bool set_aside_step(Plan& plan, const std::string& path, const std::string& later) {
  return emit(plan, {.kind = PlanKind::kSetAside, .path = path, .to = later});
}

// Moves each entry of `from` into `into` under its own name, merging two
// directories of one name a level down; what is there already keeps its
// place. Returns true when `from` would be emptied and removed.
bool merge_entries(Plan& plan, ModelDir& from, const std::string& from_path, ModelDir& into,
                   const std::string& into_path) {
  bool all_gone = true;
  for (std::unique_ptr<ModelEntry>& slot : from.entries) {
    if (!slot || plan.stopped) continue;
    ModelEntry* there = holder_of(into, slot->name);
    if (!there) {
      move_into(into, slot);
      continue;
    }
    std::string path = from_path + "/" + slot->name, there_path = into_path + "/" + slot->name;
    PairDecision decision{PairEnd::kBothKept};
    bool known = model_pair(*slot, *there, plan.cwd_dev, decision);
    if (known && decision.end == PairEnd::kMerge &&
        merge_level(plan, *slot, path, *there, there_path)) {
      slot.reset();
      continue;
    }
    if (known && decision.end == PairEnd::kSetAsideEntry) {
      set_aside_step(plan, path, there_path);
      slot.reset();
      continue;
    }
    if (known && decision.end == PairEnd::kSetAsideHolder) {
      set_aside_step(plan, there_path, path);
      drop_entry(into, there);
      move_into(into, slot);
      continue;
    }
    all_gone = false;
    if (decision.end != PairEnd::kMerge)
      emit(plan, {.kind = PlanKind::kKept,
                  .path = path,
                  .why = "would not be moved into " + typed(into_path) + ": " + typed(there_path) +
                         " already exists" + (decision.by_times ? ", and " + decision.why : "") +
                         "; both would keep their names",
                  .leaves = true});
  }
  return all_gone;
}

// Merges the folder `from` into the folder `into`, as merge_dirs() would;
// returns true when `from` would be removed.
bool merge_level(Plan& plan, ModelEntry& from, const std::string& from_path, ModelEntry& into,
                 const std::string& into_path) {
  ModelDir& src = read_model_dir(from, plan.openat2_refused);
  ModelDir& dst = read_model_dir(into, plan.openat2_refused);
  int err = src.open_err ? src.open_err : dst.open_err ? dst.open_err : src.read_err;
  if (err == 0 && src.empty_name) err = EIO;
  if (err != 0) {
    emit(plan, {.kind = PlanKind::kKept,
                .path = from_path,
                .why = with_reason("would not be merged into " + typed(into_path), err) +
                       "; both would keep their names",
                .leaves = true});
    return false;
  }
  if (!emit(plan, {.kind = PlanKind::kMerge, .path = from_path, .to = into_path})) return false;
  return merge_entries(plan, src, from_path, dst, into_path);
}

bool plan_entry(Plan& plan, ModelEntry& dir, const std::string& dir_path, bool is_start,
                std::unique_ptr<ModelEntry>& slot, Subdirs& subdirs);

// The entry `slot` under the temporary name of `dir`: put back and then
// lowered as one more entry, removed, or left as it is; in the working
// directory, what stays ends the loop.
bool plan_leftover(Plan& plan, ModelEntry& dir, const std::string& dir_path, bool is_start,
                   std::unique_ptr<ModelEntry>& slot, Subdirs& subdirs) {
  std::string path = dir_path + "/" + slot->name;
  Status st;
  if (query_status(AT_FDCWD, slot->disk.c_str(), AT_SYMLINK_NOFOLLOW, st) != 0)
    return loop_ends(plan, dir_path, path, with_reason("its status cannot be queried", errno));
  LeftoverFate fate = leftover_fate(dir.disk, st);
  if (fate.stays && is_start) return loop_ends(plan, dir_path, path, fate.words);
  if (!emit(plan, {.kind = PlanKind::kLeftover,
                   .path = path,
                   .why = std::move(fate.words),
                   .leaves = fate.stays}))
    return false;
  if (fate.put_back_as.empty()) return true;
  auto back = std::make_unique<ModelEntry>(
      ModelEntry{.name = fate.put_back_as, .disk = slot->disk, .kind = st.st_mode & S_IFMT});
  ModelDir& model = *dir.dir;
  model.by_name.erase(slot->name);
  model.by_name.emplace(back->name, back.get());
  slot = std::move(back);
  return plan_entry(plan, dir, dir_path, is_start, slot, subdirs);
}

// Renames `e` of `dir` its lower-case name `lower`, or decides with the
// entry that holds that name.
bool plan_move(Plan& plan, ModelDir& dir, const std::string& dir_path,
               std::unique_ptr<ModelEntry>& slot, const std::string& lower) {
  ModelEntry& e = *slot;
  std::string path = dir_path + "/" + e.name, lower_path = dir_path + "/" + lower;
  ModelEntry* holder = holder_of(dir, lower);
  PairDecision decision{PairEnd::kBothKept};
  if (holder && !model_pair(e, *holder, plan.cwd_dev, decision))
    return loop_ends(plan, dir_path, path, with_reason("its status cannot be queried", errno));
  if (holder && decision.end == PairEnd::kSetAsideEntry) {
    set_aside_step(plan, path, lower_path);
    drop_entry(dir, &e);
    return !plan.stopped;
  }
  if (holder && decision.end == PairEnd::kSetAsideHolder) {
    if (!set_aside_step(plan, lower_path, path)) return false;
    drop_entry(dir, holder);
    holder = nullptr;
  }
  if (!holder) {
    dir.by_name.erase(e.name);
    e.name = lower;
    dir.by_name.emplace(lower, &e);
    return emit(plan, {.kind = PlanKind::kRename, .path = path, .to = lower_path});
  }
  if (decision.end == PairEnd::kMerge) {
    if (merge_level(plan, e, path, *holder, lower_path)) {
      dir.by_name.erase(e.name);
      slot.reset();
    }
    return !plan.stopped;
  }
  return emit(plan, {.kind = PlanKind::kKept,
                     .path = path,
                     .to = lower_path,
                     .why = "that name is taken by " + decision.holder + ", and " + decision.why +
                            "; both would keep their names",
                     .leaves = true});
}

// One entry of the loop of `dir`, as handle_entry() takes it; false when
// the loop would end there.
bool plan_entry(Plan& plan, ModelEntry& dir, const std::string& dir_path, bool is_start,
                std::unique_ptr<ModelEntry>& slot, Subdirs& subdirs) {
  ModelDir& model = *dir.dir;
  ModelEntry& e = *slot;
  std::string path = dir_path + "/" + e.name;
  int query_err = model.query_err ? model.query_err : e.kind == 0 ? EIO : 0;
  if (query_err != 0)
    return loop_ends(plan, dir_path, path, with_reason("its status cannot be queried", query_err));
  if (auto again = model.times.find(e.name); again != model.times.end()) {
    if (again->second == 0 || e.name[0] == '.') return true;  // told already, or hidden
    std::string times = std::to_string(again->second);
    again->second = 0;
    return emit(plan, {.kind = PlanKind::kKept,
                       .path = path,
                       .why = "the listing of " + typed(dir_path) + " gives this name " + times +
                              " times (names that differ only in case, on a mount that ignores "
                              "case)",
                       .leaves = true});
  }
  EntryRule rule = entry_rule(e.name.c_str(), e.kind);
  if (rule == EntryRule::kTmpName)
    return plan_leftover(plan, dir, dir_path, is_start, slot, subdirs);
  if (rule != EntryRule::kMove) return !has_capital(e.name) || left_alone(plan, path, rule);
  if (int err = rename_refusal(model, dir.disk); err != 0)
    return loop_ends(plan, dir_path, path, with_reason("its name cannot be changed", err));
  // A directory moved out of its own into the working directory's has its
  // ".." changed, which takes write permission on it.
  if (!is_start && S_ISDIR(e.kind) && faccessat(AT_FDCWD, e.disk.c_str(), W_OK, AT_EACCESS) != 0)
    return loop_ends(plan, dir_path, path, with_reason("it cannot be moved", errno));
  std::string lower = lower_case(e.name);
  if (lower != e.name && !plan_move(plan, model, dir_path, slot, lower)) return false;
  if (slot && slot->name == lower && entered(rule, slot->kind))
    subdirs.emplace_back(slot.get(), dir_path + "/" + lower);
  return !plan.stopped;
}

// The end of the listing of `dir`, when it stopped early, as the walk warns of it.
void listing_end(Plan& plan, const ModelDir& model, const std::string& dir_path) {
  if (model.read_err != 0)
    loop_ends(plan, dir_path, dir_path,
              with_reason("its listing cannot be read to the end", model.read_err));
  else if (model.empty_name)
    loop_ends(plan, dir_path, dir_path, "its listing gave an empty name");
}

// Plans the loop of `dir` over its listing, then the walks of the
// directories it would enter, the most recently found first; what is known
// of `dir` is dropped after, since nothing moves into it any more.
void walk_dir(Plan& plan, ModelEntry& dir, const std::string& dir_path, bool is_start) {
  ModelDir& model = read_model_dir(dir, plan.openat2_refused);
  if (model.open_err != 0) {
    emit(plan, {.kind = PlanKind::kStop,
                .path = dir_path,
                .why = with_reason(is_start ? "this folder cannot be opened"
                                            : typed(dir_path) + " cannot be opened",
                                   model.open_err) +
                       (is_start ? ", so nothing would be lowercased"
                                 : ", so the lowercasing would stop there"),
                .leaves = true});
    plan.stopped = true;
    return;
  }
  plan.start_opened = plan.start_opened || is_start;
  Subdirs subdirs;
  // What a leftover puts back is one more entry, planned in its place.
  std::size_t listed = model.entries.size();
  bool whole = true;
  for (std::size_t i = 0; i < listed && whole && !plan.stopped; ++i)
    if (model.entries[i])
      whole = plan_entry(plan, dir, dir_path, is_start, model.entries[i], subdirs);
  if (whole && !plan.stopped) listing_end(plan, model, dir_path);
  for (auto it = subdirs.rbegin(); it != subdirs.rend() && !plan.stopped; ++it)
    walk_dir(plan, *it->first, it->second, false);
  dir.dir.reset();
}

}  // namespace

bool plan_lowercase(const std::string& dir, const PlanSteps& each) {
  Plan plan{.each = each};
  struct stat st;
  if (fstatat(AT_FDCWD, ".", &st, 0) == 0) plan.cwd_dev = st.st_dev;
  ModelEntry start{.name = dir, .disk = dir};
  walk_dir(plan, start, dir, true);
  return plan.start_opened;
}

}  // namespace modprep
