/*
 * Converts between UTF-8 and UTF-16 one unit at a time, without surrogate pairs, and cuts UTF-8
 * texts so that buffers and fixed fields stay NUL-terminated and hold only whole characters.
 */
#include "foundation/text_convert.h"

#include <cstdint>
#include <cstring>

namespace {

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the valid 1-3 byte sequence at `p`, or 0.
size_t ValidSequenceLength(const unsigned char* p) {
  if (p[0] < 0x80) return 1;
  // Each continuation check short-circuits, so a NUL right after the lead byte ends the test
  // before any byte past it is read.
  if (p[0] >= 0xC0 && p[0] <= 0xDF) return IsContinuation(p[1]) ? 2 : 0;
  if (p[0] >= 0xE0 && p[0] <= 0xEF) return IsContinuation(p[1]) && IsContinuation(p[2]) ? 3 : 0;
  return 0;
}

size_t EncodedLength(char16_t unit) {
  return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

}  // namespace

std::u16string Utf8ToWide(const char* text) {
  std::u16string out;
  if (!text) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(c);
      p += 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
      if (!IsContinuation(p[1])) break;
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      out.push_back(char16_t((c & 0x1F) << 6 | (p[1] & 0x3F)));
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!IsContinuation(p[1]) || !IsContinuation(p[2])) break;
      out.push_back(char16_t((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)));
      p += 3;
    } else {
      // Lead bytes 0xF0 to 0xFD announce 4 to 6 bytes, whose values do not fit in 16 bits. The
      // bytes 0x80 to 0xBF, 0xFE and 0xFF give 0 and end the text.
      size_t skip = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xF8 && c <= 0xFB ? 5 : c >= 0xFC && c <= 0xFD ? 6 : 0;
      if (skip == 0) break;
      // A skipped sequence still needs its continuation bytes; never step
      // over the terminating NUL.
      size_t i = 1;
      while (i < skip && IsContinuation(p[i])) ++i;
      if (i < skip) break;
      p += skip;
    }
  }
  return out;
}

size_t WideToUtf8(std::u16string_view text, char* buffer, size_t size) {
  if (size == 0) return 0;
  size_t used = 0;
  for (char16_t unit : text) {
    if (unit == 0) break;
    size_t need = EncodedLength(unit);
    // One byte stays reserved for the terminating NUL, so a 3-byte unit with only 2 bytes left
    // ends the output.
    if (used + need > size - 1) break;
    if (need == 1) {
      buffer[used++] = char(unit);
    } else if (need == 2) {
      buffer[used++] = char(0xC0 | unit >> 6);
      buffer[used++] = char(0x80 | (unit & 0x3F));
    } else {
      buffer[used++] = char(0xE0 | unit >> 12);
      buffer[used++] = char(0x80 | (unit >> 6 & 0x3F));
      buffer[used++] = char(0x80 | (unit & 0x3F));
    }
  }
  buffer[used] = 0;
  return used;
}

std::string WideToUtf8(std::u16string_view text) {
  // Each unit needs at most 3 bytes, so size * 3 + 1 always holds the whole text and its NUL
  // before the resize.
  std::string out(text.size() * 3 + 1, '\0');
  out.resize(WideToUtf8(text, out.data(), out.size()));
  return out;
}

size_t Utf8ValidPrefix(char* text) {
  auto* p = reinterpret_cast<unsigned char*>(text);
  size_t i = 0;
  while (p[i]) {
    size_t n = ValidSequenceLength(p + i);
    if (n == 0) break;
    i += n;
  }
  p[i] = 0;
  return i;
}

size_t CopyUtf8ToField(std::string_view text, char* field, size_t size) {
  if (size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  size_t nul = text.substr(0, n).find('\0');
  if (nul != std::string_view::npos) n = nul;
  // Step back over continuation bytes so that a character is never cut.
  if (n < text.size()) {
    while (n > 0 && IsContinuation(static_cast<unsigned char>(text[n]))) --n;
  }
  // Example: "a" followed by C3 A9 into a 3-byte field gives n = 2. Because text[2] is A9, a
  // continuation byte, n drops to 1 and only "a" is copied.
  std::memcpy(field, text.data(), n);
  field[n] = 0;
  return n;
}
