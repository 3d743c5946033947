/*
 * Lists a directory with opendir and readdir, copying each name into a fixed DirEntry, marking
 * sub-directories by stat, then sorting by name.
 */
#include "mapdata/dir_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

std::vector<DirEntry> ListDirectory(const std::string& path) {
  std::vector<DirEntry> entries;
  DIR* dir = opendir(path.c_str());
  if (!dir) return entries;
  while (const dirent* d = readdir(dir)) {
    if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
    // A name of 255 bytes or more leaves no room for its NUL in the 255-byte field.
    if (strlen(d->d_name) >= sizeof(DirEntry::name)) continue;  // cannot be named in an entry
    DirEntry entry{};
    strcpy(entry.name, d->d_name);
    struct stat st;
    std::string full = path + "/" + d->d_name;
    // stat follows links; a broken link or failed stat counts as a file.
    entry.is_directory = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
    // The list grows 100 entries at a time.
    if (entries.size() == entries.capacity()) entries.reserve(entries.size() + 100);
    entries.push_back(entry);
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return strcmp(a.name, b.name) < 0; });
  return entries;
}
