#include "run/dry_run.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "common/failure.h"
#include "common/stream.h"
#include "common/warning.h"
#include "run/exit.h"
#include "walk/start_dir_guard.h"
#include "wineconf/convert.h"
#include "wineconf/drive_map.h"
#include "wineconf/prefix_lookup.h"

namespace modprep {

namespace {

bool g_left_something = false;

// `path` as the walk names it ("./a/B", "."), as a player types it: "a/B".
std::string typed(const std::string& path) {
  std::string bare = path.starts_with("./") ? path.substr(2) : path;
  return escape_controls(bare);
}

// How many steps of each kind a plan has.
struct PlanCounts {
  std::size_t renamed = 0, merged = 0, set_aside = 0, kept = 0, leftovers = 0, left = 0;
};

// "1 name", "2 names".
std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The plan's counts in one line.
std::string summary_line(const PlanCounts& c) {
  std::string line = "A yes would rename " + counted(c.renamed, "name", "names") +
                     (c.set_aside == 0 ? " and merge " : ", merge ") +
                     counted(c.merged, "folder", "folders");
  if (c.set_aside != 0)
    line += " and set aside " + counted(c.set_aside, "older file", "older files");
  line += "; ";
  line += c.kept == 1 ? "1 entry would keep its name"
                      : std::to_string(c.kept) + " entries would keep their names";
  line += ", " + counted(c.leftovers, "leftover", "leftovers") + " found";
  return line + (c.left == 0 ? ".\n" : "; something would be left as it was.\n");
}

// The lowercasing part: a line a step, then the counts; nothing in a
// directory where the walk would not start.
void plan_part() {
  std_out.write("If you answer yes to \"Do you want to lowercase everything?\":\n");
  if (classify_working_dir() != StartDir::kWalkable) {
    std_out.write("  nothing would be renamed: modprep renames nothing in /, in your home\n"
                  "  directory or in a directory that holds it.\n");
    return;
  }
  PlanCounts counts;
  plan_lowercase(".", [&](const PlanStep& step) {
    std_out.write(plan_line(step));
    counts.renamed += step.kind == PlanKind::kRename;
    counts.merged += step.kind == PlanKind::kMerge;
    counts.set_aside += step.kind == PlanKind::kSetAside;
    counts.kept += step.kind == PlanKind::kKept || step.kind == PlanKind::kStop;
    counts.leftovers += step.kind == PlanKind::kLeftover;
    counts.left += step.leaves;
    return true;
  });
  if (counts.left != 0) g_left_something = true;
  std_out.write(summary_line(counts));
}

// The drive map, a line a drive in the order of their names.
void write_drive_map(const DriveMap& drive_map) {
  std::vector<std::pair<std::string, std::string>> drives(drive_map.begin(), drive_map.end());
  std::sort(drives.begin(), drives.end());
  for (const auto& [key, path] : drives)
    std_out.write("  drive " + escape_controls(key) + " is " + escape_controls(path) + "\n");
}

// The conversion part: the prefix and what chose it, its drives and the
// lines of linux.ini; or the report the run would end with.
void convert_part() {
  std_out.write("If you answer yes to \"Do you want to generate linux.ini from baldur.ini?\":\n");
  try {
    std::string drive_dir, source;
    DriveMap drive_map = build_drive_map(&drive_dir, &source);
    std::string prefix = drive_dir.substr(0, drive_dir.rfind('/'));
    std_out.write("  Wine prefix: " + escape_controls(prefix) + " (" + escape_controls(source) +
                  ")\n");
    write_drive_map(drive_map);
    std_out.write("  linux.ini would hold these lines:\n");
    convert_with(drive_map, &std_out);
  } catch (const Failure& f) {
    g_left_something = true;
    std_out.write("  nothing would be written; the run would end with this report:\n");
    if (!f.plain().empty()) std_out.write("  modprep: " + escape_controls(f.plain()) + "\n");
    std_out.write("  Fatal error: exception " + escape_controls(format_failure(f)) + "\n");
  }
}

}  // namespace

std::string plan_line(const PlanStep& step) {
  switch (step.kind) {
    case PlanKind::kRename:
      return "  rename " + typed(step.path) + " to " + typed(step.to) + "\n";
    case PlanKind::kMerge:
      return "  merge " + typed(step.path) + " into " + typed(step.to) + "\n";
    case PlanKind::kSetAside:
      return "  set aside " + typed(step.path) + " (" + typed(step.to) + " was changed later)\n";
    case PlanKind::kKept:
      return "  keep " + typed(step.path) + ": " + escape_controls(step.why) + "\n";
    case PlanKind::kLeftover:
      return "  leftover " + typed(step.path) + ": " + escape_controls(step.why) + "\n";
    case PlanKind::kStop:
      return "  stop at " + typed(step.path) + ": " + escape_controls(step.why) + "\n";
  }
  return "";
}

// A failure of the conversion is shown, not raised: the run it tells of
// would end there, this one goes on.
void dry_run() {
  plan_part();
  convert_part();
  explained([] { std_out.flush(); }, [](const Failure& f) {
    return with_reason("the dry run cannot be shown", f.error_number()) +
           "; send the output of modprep where it can be written";
  });
}

bool dry_run_left_something() { return g_left_something; }

}  // namespace modprep
