/*
 * Formats a run-log line printf-style in two passes, measuring first and then writing through a
 * copied va_list, since the first pass consumes the original.
 */
#include "db/db_effects.h"

#include <cstdarg>
#include <cstdio>

void DbEffects::RunLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A formatting error (negative n) still logs an empty line.
  std::string line(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  WriteRunLog(line);
}
