// File routines over UTF-8 paths. Paths are handed to the system as they
// are: on this platform the file system's names are UTF-8 bytes already.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// fopen with a UTF-8 path and mode text; null on failure.
FILE* OpenFile(const char* path, const char* mode);

// The size of the regular file at `path`, -1 when there is none.
int64_t FileSize(const char* path);

// Reads the whole file into a new KmMalloc block (release it with KmFree)
// followed by kReadFilePadding zero bytes, so a text parser can run past the
// end without checks. Returns the size read, or -1 (and *data null).
inline constexpr size_t kReadFilePadding = 500;
int64_t ReadFile(const char* path, char** data);

// Creates or truncates `path` and writes `size` bytes; false on any failure.
bool WriteFile(const char* path, const void* data, size_t size);

// Writes all `size` bytes to `fd`, across short writes and interrupted
// calls; false on any other failure (a full disk, a closed pipe).
bool WriteAll(int fd, const void* data, size_t size);
bool WriteAll(int fd, const std::string& text);

bool DeleteFile(const char* path);
// Renames `from` to `to`; fails, leaving both alone, when `to` exists.
bool RenameFile(const char* from, const char* to);

// Creates every missing directory along `path` and the path itself; true
// when `path` is a directory afterwards.
bool MakeDirectories(const char* path);

// The directory of the running executable (from /proc/self/exe), without a
// trailing separator; empty when it cannot be found or does not fit in
// kProgramDirectorySize bytes with its terminator.
inline constexpr size_t kProgramDirectorySize = 256;
std::string ProgramDirectory();
