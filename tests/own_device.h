// A walk and its undo in a game directory, with what each says and the tree
// after each as one text; for tests of entries on a device of their own.
#pragma once

#include <dirent.h>

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_program.h"

namespace modprep_test {

// The names of `dir` in the order its listing gives them.
inline std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) throw std::runtime_error("opendir " + dir);
  while (const dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// A walk of `game` and its undo, with a store of their own in `state`: what
// each says and the tree after each, as one text. The game directories hold
// no baldur.ini, which would take a place in the listing orders that the
// tests choose: the yes to the walk is asked again.
inline std::string walk_and_undo(const std::string& game, const std::string& state) {
  std::vector<std::string> env = {"XDG_STATE_HOME=" + state, "TZ=UTC"};
  RunResult w = run_modprep({.stdin_bytes = "y\ny\nn\n", .cwd = game, .env = env});
  std::string text = "walk " + std::to_string(w.status) + "\n" + w.err;
  for (const std::string& path : list_tree(game)) text += path + "\n";
  std::vector<std::string> journals = list_names(state + "/modprep");
  if (journals.size() != 1) return text + "journals " + std::to_string(journals.size()) + "\n";
  std::string journal = read_file(state + "/modprep/" + journals[0]);
  std::size_t at = journal.find("\nstart ") + 7;
  time_t seconds = std::stol(journal.substr(at, journal.find('\n', at) - at));
  struct tm tm;
  gmtime_r(&seconds, &tm);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  RunResult u = run_modprep({.stdin_bytes = "y\n", .cwd = game, .args = {"--undo"}, .env = env});
  std::string asked = u.out;
  std::size_t walk_of = asked.find("(the walk of " + std::string(date) + ")\n");
  if (walk_of != std::string::npos) asked.replace(walk_of + 13, std::strlen(date), "DATE");
  text += "undo " + std::to_string(u.status) + "\n" + asked + u.err;
  for (const std::string& path : list_tree(game)) text += path + "\n";
  return text;
}

}  // namespace modprep_test
