#include "wineconf/launchers/bottles.h"

#include <fcntl.h>

#include "wineconf/launchers/launcher_files.h"
#include "wineconf/launchers/yaml_doc.h"

namespace modprep {

std::vector<std::string> parse_bottle_programs(std::string_view text) {
  std::vector<std::string> paths;
  std::optional<YamlDoc> doc = YamlDoc::parse(text);
  if (!doc) return paths;
  for (const auto& [id, program] : doc->entries(doc->at(doc->root(), "External_Programs")))
    if (std::optional<std::string> path = doc->scalar(doc->at(program, "path")))
      paths.push_back(std::move(*path));
  return paths;
}

std::optional<std::string> parse_bottle_placeholder(std::string_view text) {
  std::optional<YamlDoc> doc = YamlDoc::parse(text);
  if (!doc) return std::nullopt;
  return doc->scalar(doc->at(doc->root(), "Path"));
}

namespace {

// How near the working directory the program at `path` is: the level of its
// directory, or 0 when it lies below the working directory.
std::optional<int> program_level(const std::string& path, const DirChain& chain) {
  std::string dir = path.substr(0, path.rfind('/') + 1);
  if (std::optional<int> level = chain.level_of(dir)) return level;
  if (chain.holds(dir)) return 0;
  return std::nullopt;
}

// The record of the bottle whose bottle.yml is `file` in `bottle`, when
// one of its programs is near the working directory.
void bottle_record(const std::string& bottle, const std::string& file, const DirChain& chain,
                   const char* home, std::vector<PrefixRecord>& records) {
  std::optional<std::string> text = read_capped_file(AT_FDCWD, file.c_str(), kYamlMaxBytes);
  if (!text) return;
  std::optional<int> nearest;
  for (const std::string& written : parse_bottle_programs(*text)) {
    std::optional<std::string> path = launcher_path(written, home);
    std::optional<int> level = path ? program_level(*path, chain) : std::nullopt;
    if (level && (!nearest || *level < *nearest)) nearest = level;
  }
  if (nearest) records.push_back({.record = file, .prefix = bottle, .level = *nearest});
}

// Adds the records of the bottles of `dir`; a bottle kept elsewhere is read
// where its placeholder.yml says.
void bottles_in(const std::string& dir, const DirChain& chain, const char* home,
                std::vector<PrefixRecord>& records) {
  std::vector<std::string> names;
  for_each_entry(dir, [&](int, const char* name) { names.emplace_back(name); });
  for (const std::string& name : names) {
    const std::string bottle = dir + "/" + name;
    std::optional<std::string> placeholder = read_capped_file(
        AT_FDCWD, (bottle + "/placeholder.yml").c_str(), kYamlMaxBytes);
    std::optional<std::string> elsewhere =
        placeholder ? parse_bottle_placeholder(*placeholder) : std::nullopt;
    std::optional<std::string> path = elsewhere ? launcher_path(*elsewhere, home) : std::nullopt;
    if (path)
      bottle_record(*path, *path + "/bottle.yml", chain, home, records);
    else
      bottle_record(bottle, bottle + "/bottle.yml", chain, home, records);
  }
}

}  // namespace

std::vector<PrefixRecord> bottles_records(const DirChain& chain, const char* home) {
  std::vector<PrefixRecord> records;
  if (std::optional<std::string> data = base_dir("XDG_DATA_HOME", home, ".local/share"))
    bottles_in(*data + "/bottles/bottles", chain, home, records);
  if (home)
    bottles_in(std::string(home) + "/.var/app/com.usebottles.bottles/data/bottles/bottles", chain,
               home, records);
  return records;
}

}  // namespace modprep
