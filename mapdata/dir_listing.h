// Listing the entries of a directory.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One entry: the UTF-8 name (at most 255 bytes, NUL-terminated) and, in the
// last byte, 1 for a sub-directory.
struct DirEntry {
  char name[255];
  uint8_t is_directory;
};
static_assert(sizeof(DirEntry) == 256, "a directory entry is 256 bytes");

// The entries of `path` except "." and "..", sorted by name (byte order) so
// that every file system gives the same order. A symbolic link counts as what
// it points to. An unreadable directory gives an empty list.
std::vector<DirEntry> ListDirectory(const std::string& path);
