/*
 * The floor for the lowercasing walk: the system calls the walk cannot do
 * without, in the walk's order, by path, and nothing else.
 *
 * For a directory D: open its listing; for every name read, lstat D/name;
 * skip names beginning with "." and symbolic links; rename D/name to
 * TMP_THIS_IS_A_VERY_TMP_NAME in the working directory, then rename that to
 * D/lower-cased name; remember the lower-cased path of a directory. Close the
 * listing, then walk the remembered directories, the most recently found
 * first. A failure ends the directory's loop, as it does in the utility; a
 * listing that cannot be opened ends the program with status 2.
 *
 * Run it in the tree's root, with no arguments.
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static const char tmp_name[] = "TMP_THIS_IS_A_VERY_TMP_NAME";

static char lower_byte(char c) {
  unsigned char b = (unsigned char)c;
  if ((b >= 0x41 && b <= 0x5A) || (b >= 0xC0 && b <= 0xDE && b != 0xD7))
    return (char)(b + 0x20);
  return c;
}

static void walk(const char *dir) {
  char **subdirs = NULL;
  size_t count = 0, cap = 0;
  size_t dir_len = strlen(dir);
  char path[4096 + sizeof(((struct dirent *)0)->d_name)];
  DIR *listing;
  if (dir_len >= 4096) exit(2);
  listing = opendir(dir);
  if (!listing) exit(2);
  memcpy(path, dir, dir_len);
  path[dir_len] = '/';
  for (;;) {
    struct dirent *entry = readdir(listing);
    if (!entry || entry->d_name[0] == '\0') break;
    const char *name = entry->d_name;
    size_t len = strlen(name);
    struct stat st;
    memcpy(path + dir_len + 1, name, len + 1);
    if (lstat(path, &st) != 0) break;
    if (name[0] == '.' || S_ISLNK(st.st_mode)) continue;
    if (rename(path, tmp_name) != 0) break;
    for (size_t i = dir_len + 1; i < dir_len + 1 + len; ++i) path[i] = lower_byte(path[i]);
    if (rename(tmp_name, path) != 0) break;
    if (S_ISDIR(st.st_mode)) {
      if (count == cap) {
        cap = cap ? 2 * cap : 16;
        subdirs = realloc(subdirs, cap * sizeof *subdirs);
        if (!subdirs) exit(2);
      }
      subdirs[count] = strdup(path);
      if (!subdirs[count]) exit(2);
      ++count;
    }
  }
  closedir(listing);
  while (count > 0) {
    --count;
    walk(subdirs[count]);
    free(subdirs[count]);
  }
  free(subdirs);
}

int main(void) {
  walk(".");
  return 0;
}
