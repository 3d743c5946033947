// Small text routines shared by the settings, the logs and the protocol
// handlers. Texts are UTF-8; none of these routines allocates unless it
// returns a std::string.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "0x"/"0X" and up to 16 hexadecimal digits, otherwise up to 23 decimal
// digits; stops at the first other character or at the digit limit. No sign,
// no leading blanks. Values wrap modulo 2^64, so a signed id written with
// "%llu" reads back as the same bits. Null gives 0.
uint64_t ParseNumber64(const char* text);

// Up to 10 decimal digits, stopping at the first other character; wraps
// modulo 2^32. Null gives 0.
uint32_t ParseDecimal(const char* text);

// Removes blanks, tabs, line feeds and carriage returns at both ends, in
// place. Returns the new length.
size_t Trim(char* text);
void Trim(std::string& text);

// Replaces each occurrence of `from` by `to`, left to right and without
// rescanning inserted text; at most `max_count` times when it is not
// negative. An empty `from` replaces nothing. Returns the count.
int ReplaceAll(std::string& text, std::string_view from, std::string_view to, int max_count = -1);

// A byte count for people: "%.1lf G" from 2^30 up, "%.1lf M" from 2^20 up,
// "%.1lf K" from 1024 up, otherwise "%d B".
std::string SizeText(int64_t bytes);

// Finds "<tag>", then "</tag>" after it, and copies the text between them into
// `buffer`, at most size - 1 bytes, NUL-terminated. Returns the bytes copied,
// or -1 (with an empty buffer) when either mark is missing.
int TagValue(const char* text, const char* tag, char* buffer, size_t size);
