// The diagnostic log: developer lines, level-masked and timestamped.
//
// Each line is "[YYYY/MM/DD hh:mm:ss]  " + message + "\n". The file is opened
// and closed for every line, so nothing is held between lines; a file that
// cannot be opened loses the line silently. Safe to call from any thread.
#pragma once
#include <cstdint>
#include <string>

// Level bits: 1 errors and notable events (the default mask), 0x10
// information, 0x20 statement traces.
constexpr uint32_t kLogError = 1;
constexpr uint32_t kLogInfo = 0x10;
constexpr uint32_t kLogSql = 0x20;

// Writes one line when `level` shares a bit with the mask. Nothing is
// formatted when it does not.
void WriteLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void SetLogMask(uint32_t mask);
uint32_t GetLogMask();

// The default path is "e:/KMapService.txt" (a relative name on Linux, usually
// not writable, so lines are dropped); KMAP_DIAG_LOG overrides it at start.
void SetDiagLogPath(const std::string& path);
std::string GetDiagLogPath();

// Formats the "[YYYY/MM/DD hh:mm:ss]  " prefix for the current local time
// into `out` (at least 32 bytes). Shared with the run log.
void FormatLogTimestamp(char* out, size_t size);
