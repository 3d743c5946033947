/*
 * Small parsing, trimming, replacing and formatting routines over C strings and std::string, with
 * digit limits and buffer sizes bounding each loop.
 */
#include "foundation/text_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDecimal(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

uint64_t ParseNumber64(const char* text) {
  if (!text) return 0;
  uint64_t value = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    // Example: "0x1A" gives 1, then 1 << 4 | 10 = 26. A 17th hex digit is ignored.
    for (int i = 0; i < 16 && HexDigit(text[i]) >= 0; ++i) value = value << 4 | uint64_t(HexDigit(text[i]));
    return value;
  }
  for (int i = 0; i < 23 && IsDecimal(text[i]); ++i) value = value * 10 + uint64_t(text[i] - '0');
  return value;
}

uint32_t ParseDecimal(const char* text) {
  if (!text) return 0;
  uint32_t value = 0;
  // Ten digits can go past 2^32 - 1, and the value then wraps.
  for (int i = 0; i < 10 && IsDecimal(text[i]); ++i) value = value * 10 + uint32_t(text[i] - '0');
  return value;
}

size_t Trim(char* text) {
  if (!text) return 0;
  size_t begin = 0;
  while (IsTrimmed(text[begin])) ++begin;
  size_t end = begin + strlen(text + begin);
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  size_t length = end - begin;
  // Moves the kept part to the front before terminating. On an all-blank text, begin reaches the
  // NUL, length is 0 and the text becomes empty.
  memmove(text, text + begin, length);
  text[length] = '\0';
  return length;
}

void Trim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  text = text.substr(begin, end - begin);
}

int ReplaceAll(std::string& text, std::string_view from, std::string_view to, int max_count) {
  if (from.empty()) return 0;
  int count = 0;
  size_t at = 0;
  while ((max_count < 0 || count < max_count) && (at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Resuming after the inserted text stops a `to` that contains `from` from being replaced
    // again. For example, replacing "a" with "aa" in "aa" gives "aaaa" with a count of 2.
    at += to.size();
    ++count;
  }
  return count;
}

std::string SizeText(int64_t bytes) {
  char text[64];
  // Example: 1536 bytes is below 2^20, so it prints 1536 / 1024 as "1.5 K".
  if (bytes >= int64_t(1) << 30) {
    snprintf(text, sizeof text, "%.1lf G", double(bytes) / double(1 << 30));
  } else if (bytes >= int64_t(1) << 20) {
    snprintf(text, sizeof text, "%.1lf M", double(bytes) / double(1 << 20));
  } else if (bytes >= 1024) {
    snprintf(text, sizeof text, "%.1lf K", double(bytes) / 1024.0);
  } else {
    snprintf(text, sizeof text, "%d B", int(bytes));
  }
  return text;
}

int TagValue(const char* text, const char* tag, char* buffer, size_t size) {
  if (buffer && size > 0) buffer[0] = '\0';
  if (!text || !tag || !buffer || size == 0) return -1;
  std::string open = std::string("<") + tag + ">";
  std::string close = std::string("</") + tag + ">";
  const char* start = strstr(text, open.c_str());
  if (!start) return -1;
  start += open.size();
  const char* stop = strstr(start, close.c_str());
  if (!stop) return -1;
  // A value longer than the buffer is cut to size - 1 bytes, and the returned count is the cut
  // length.
  size_t length = std::min(size_t(stop - start), size - 1);
  memcpy(buffer, start, length);
  buffer[length] = '\0';
  return int(length);
}
