// Conversions between the program's UTF-8 texts and UTF-16, with the exact
// stopping rules the fixed-size fields depend on.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Decodes 1-, 2- and 3-byte sequences (values kept to 16 bits); 4-, 5- and
// 6-byte sequences are skipped; any other byte, or a lead byte with missing or
// wrong continuation bytes, ends the text there. Null gives the empty text.
std::u16string Utf8ToWide(const char* text);

// Encodes each UTF-16 unit on its own (surrogates are not combined) into
// `buffer`, stopping at the first NUL or when the next character would not
// fit in size - 1 bytes; never splits a character and always terminates
// (when size > 0). Returns the number of bytes written, without the NUL.
size_t WideToUtf8(std::u16string_view text, char* buffer, size_t size);
std::string WideToUtf8(std::u16string_view text);

// Cuts `text` in place at its first byte that does not start a valid 1-, 2-
// or 3-byte sequence (4-byte sequences count as invalid); returns the length.
size_t Utf8ValidPrefix(char* text);

// Copies UTF-8 `text` into a fixed field of `size` bytes, cut without
// splitting a character and always NUL-terminated: the path every stored
// text takes into its in-memory field.
size_t CopyUtf8ToField(std::string_view text, char* field, size_t size);
