// The compiled-in localization table: every user-visible text this program
// looks up, keyed by an ASCII name, in three text sets.
#pragma once
#include <span>

enum TextSet { kTextSetSimplifiedChinese = 0, kTextSetTraditionalChinese = 1, kTextSetEnglish = 2 };
inline constexpr int kTextSetCount = 3;

struct LocalizationEntry {
  const char* key;
  const char* text[kTextSetCount];  // UTF-8, indexed by TextSet
};

// Read-only and in table order; the first entry with a key wins a lookup.
std::span<const LocalizationEntry> LocalizationTable();
