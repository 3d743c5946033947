// The diagnostic log: developer lines, level-masked and timestamped.
//
// Each line is "[YYYY/MM/DD hh:mm:ss]  " + message + "\n". The file is opened
// and closed for every line, so nothing is held between lines; a file that
// cannot be opened loses the line silently. Safe to call from any thread.
//
// The log is off until an absolute path is set (KMAP_DIAG_LOG, read at the
// first line, or SetDiagLogPath). Its lines can name peers, users and
// statements, so the file is private: created readable by its owner only,
// appended to, and never opened through a symbolic link that another user
// could have put in its place.
#pragma once
#include <cstdint>
#include <string>

// Level bits: 1 errors and notable events (the default mask), 0x10
// information, 0x20 statement traces.
constexpr uint32_t kLogError = 1;
constexpr uint32_t kLogInfo = 0x10;
constexpr uint32_t kLogSql = 0x20;

// The environment variable that switches the log on at start.
inline constexpr char kDiagLogEnvironment[] = "KMAP_DIAG_LOG";

// Writes one line when `level` shares a bit with the mask and the log is on.
// Nothing is formatted when it does not.
void WriteLog(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void SetLogMask(uint32_t mask);
uint32_t GetLogMask();

// An empty path switches the log off. A relative path would land wherever
// the process happens to start, so it is refused: one line on stderr, the
// log is off, and the result is false.
bool SetDiagLogPath(const std::string& path);
// The path in use; empty while the log is off.
std::string GetDiagLogPath();
// Takes the path from KMAP_DIAG_LOG again, as the first line does by itself
// (unset or empty: off). The result is SetDiagLogPath's.
bool SetDiagLogPathFromEnvironment();

// Formats the "[YYYY/MM/DD hh:mm:ss]  " prefix for the current local time
// into `out` (at least 32 bytes). Shared with the run log.
void FormatLogTimestamp(char* out, size_t size);
