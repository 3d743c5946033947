// Properties every text set holds, checked against the English set rather
// than against copies of the texts: each language has every key, keeps the
// placeholders and line breaks of the English text in the same order, fits
// the field its text goes into, and is valid UTF-8.
#include "i18n/language_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "i18n/language.h"
#include "i18n/localization.h"
#include "i18n/localization_table.h"
#include "mapdata/map_table.h"

namespace {

// Restores the process-wide current language after each test, since every test here walks
// SetCurrentLanguage through all languages.
class EveryLanguage : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CurrentLanguage(); }
  void TearDown() override { SetCurrentLanguage(saved_); }

 private:
  // Placeholder only: SetUp overwrites it before any test body runs.
  int saved_ = 1;
};

// Linear search of the table by exact key; it returns nullptr when the key is absent, though
// callers here pass only keys taken from the table.
const char* EnglishOf(const char* key) {
  for (const LocalizationEntry& entry : LocalizationTable())
    if (strcmp(entry.key, key) == 0) return entry.text[kTextSetEnglish];
  return nullptr;
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF,
// and no control character but line feed and carriage return.
bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // Number of continuation bytes the lead byte announces. Stray continuation bytes, 0xC0, 0xC1
    // and 0xF5 and up all get -1 and are refused.
    int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    // Every continuation byte must lie inside the string, so i + extra must be below its size; a
    // sequence cut off at the end fails here.
    if (extra < 0 || i + extra >= text.size()) return false;
    // Keeps the payload bits of the lead byte. For example, "é" as C3 A9 gives 0xC3 & 0x1F = 3,
    // then (3 << 6) | 0x29 = 0xE9.
    unsigned code = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong three- and four-byte forms, values past U+10FFFF and surrogates are refused;
    // overlong two-byte forms are already excluded by the lead byte range.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

size_t CodePoints(const std::string& text) {
  size_t count = 0;
  // Counts each byte that is not a continuation byte, so for valid UTF-8 this is the number of
  // code points: the 6 bytes of two CJK characters count 2.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The printf conversions and line breaks of a text, in order: "%d", "%s",
// "\n" (a carriage return before a line feed is the same break).
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    // A carriage return records nothing, so "\r\n" and "\n" yield the same entry.
    if (text[i] == '\n') {
      found.push_back("\\n");
    } else if (text[i] == '%') {
      // Skips flags, width, precision and length modifiers; the byte at end is the conversion
      // letter and is kept, so "%-5d" gives end 3 and all four bytes. For "%%" end is the second
      // '%', and moving i there keeps it from being read again.
      size_t end = text.find_first_not_of("-+ #0123456789.hlLqjzt", i + 1);
      found.push_back(text.substr(i, end == std::string::npos ? std::string::npos : end - i + 1));
      // A '%' with no conversion letter after it takes the rest of the text and ends the scan.
      if (end == std::string::npos) break;
      i = end;
    }
  }
  return found;
}

TEST(LanguageTexts, EveryMenuLanguageHasItsOwnSetWithEveryKeyOnce) {
  std::set<std::string> table_keys;
  for (const LocalizationEntry& entry : LocalizationTable()) table_keys.insert(entry.key);
  // Languages from 4 up must carry their own sets; the check at the end requires 0, 1, 2, 3 and 24
  // to have none.
  for (int language = 4; language <= kLanguageLast; ++language) {
    std::set<std::string> keys;
    for (const LanguageText& own : OwnTexts(language)) {
      EXPECT_TRUE(table_keys.count(own.key)) << LanguageMenuName(language) << ": unknown key " << own.key;
      EXPECT_TRUE(keys.insert(own.key).second) << LanguageMenuName(language) << ": twice " << own.key;
    }
    std::vector<std::string> missing;
    for (const std::string& key : table_keys)
      if (!keys.count(key)) missing.push_back(key);
    // Reports the count of missing keys and names only the first one in key order.
    EXPECT_TRUE(missing.empty()) << LanguageMenuName(language) << " lacks " << missing.size() << " of "
                                 << table_keys.size() << " keys, "
                                 << (missing.empty() ? "" : missing.front());
  }
  for (int language : {0, 1, 2, 3, 24}) EXPECT_TRUE(OwnTexts(language).empty()) << language;
}

TEST_F(EveryLanguage, TextsKeepTheEnglishPlaceholdersAndLineBreaks) {
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    SetCurrentLanguage(language);
    for (const LocalizationEntry& entry : LocalizationTable()) {
      // The Chinese hint carries a second line the client family's English text lacks.
      if (language <= 2 && strcmp(entry.key, "UTF8_COMP_READONLY_ADMIN_SET_PROMPT") == 0) continue;
      const char* text = Lookup(entry.key);
      // ASSERT ends the test at the first key with no text, before Placeholders would be given
      // nullptr.
      ASSERT_NE(text, nullptr) << language << " " << entry.key;
      // Compares the ordered lists: "最多只能添加%d个%s" and "Can only add %d %s at most" both give
      // {"%d", "%s"}, while a swapped order fails.
      EXPECT_EQ(Placeholders(text), Placeholders(entry.text[kTextSetEnglish]))
          << LanguageMenuName(language) << " " << entry.key << ": " << text;
    }
  }
}

TEST_F(EveryLanguage, TextsAreValidUtf8AndNotEmpty) {
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    SetCurrentLanguage(language);
    for (const LocalizationEntry& entry : LocalizationTable()) {
      const std::string text = Text(entry.key);
      EXPECT_TRUE(ValidUtf8(text)) << LanguageMenuName(language) << " " << entry.key;
      EXPECT_FALSE(text.empty()) << LanguageMenuName(language) << " " << entry.key;
      EXPECT_NE(text.front(), ' ') << LanguageMenuName(language) << " " << entry.key;
    }
  }
}

TEST_F(EveryLanguage, TextsFitTheirFields) {
  // Map source names go into the map table's fixed name field with its NUL.
  const size_t name_field = sizeof(MapTableEntry::name);
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    SetCurrentLanguage(language);
    for (const LocalizationEntry& entry : LocalizationTable()) {
      const std::string key = entry.key;
      const std::string text = Text(entry.key);
      if (key.starts_with("UTF8ID_") && !key.starts_with("UTF8ID_FNDMSG_")) {
        // Strictly less than the field size, so the bytes and the terminating NUL both fit;
        // UTF8ID_FNDMSG_ keys are excluded from this check.
        EXPECT_LT(text.size(), name_field) << LanguageMenuName(language) << " " << key << ": " << text;
      }
      // Elsewhere a sane bound: a translation may run longer than the
      // English text, not to several times its length.
      const size_t english = CodePoints(EnglishOf(entry.key));
      EXPECT_LE(CodePoints(text), english * 2 + 12)
          << LanguageMenuName(language) << " " << key << ": " << text;
    }
  }
}

TEST_F(EveryLanguage, TextsSpeakOfLinuxAndSystemd) {
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    SetCurrentLanguage(language);
    for (const LocalizationEntry& entry : LocalizationTable()) {
      const std::string text = Text(entry.key);
      // None of the listed words may appear in any text of any language.
      for (const char* foreign : {"Windows", "windows", "注册表", "登錄檔", "Registry", "registry"})
        EXPECT_EQ(text.find(foreign), std::string::npos) << LanguageMenuName(language) << " " << entry.key;
    }
    // The service detail text must name Linux and systemd in every language.
    const std::string detail = Text("UTF8_WIN_KARROWMAP_SRV_DETAIL");
    EXPECT_NE(detail.find("Linux"), std::string::npos) << LanguageMenuName(language);
    EXPECT_NE(detail.find("systemd"), std::string::npos) << LanguageMenuName(language);
  }
}

TEST_F(EveryLanguage, ProductAndMapSourceNamesStayAsTheyAre) {
  const struct {
    const char* key;
    const char* name;
  } cases[] = {
      {"UTF8ID_GOOGLE_MAP", "Google"},
      {"UTF8ID_GOOGLE_LAYER_TXT_BIG", "Google"},
      {"UTF8ID_BING_SATELLITE_MAP", "Bing"},
      {"UTF8ID_OPEN_CYCLE_MAP", "OpenCycle"},
      {"UTF8_KARROWMAP_ENTERPRISE_SRV", "Karrowmap"},
  };
  // Starts at kLanguageEnglish, so lower-numbered languages are not held to keeping these names.
  for (int language = kLanguageEnglish; language <= kLanguageLast; ++language) {
    SetCurrentLanguage(language);
    for (const auto& c : cases)
      EXPECT_NE(Text(c.key).find(c.name), std::string::npos) << LanguageMenuName(language) << " " << c.key;
  }
}

TEST_F(EveryLanguage, LanguagesReadTheirOwnTextsAndTheirDirection) {
  const struct {
    int language;
    const char* tag;
    bool right_to_left;
    const char* ok;
  } cases[] = {
      {1, "zh-CN", false, "确定"}, {3, "en", false, "OK"},  {6, "he", true, "אישור"},
      {13, "de", false, "OK"},     {14, "ru", false, "ОК"}, {12, "es", false, "Aceptar"},
  };
  for (const auto& c : cases) {
    SetCurrentLanguage(c.language);
    EXPECT_STREQ(LanguageTag(c.language), c.tag);
    EXPECT_EQ(RightToLeft(c.language), c.right_to_left) << c.language;
    EXPECT_EQ(Text("UTF8_OK"), c.ok) << c.language;
  }
  std::set<std::string> tags;
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    ASSERT_NE(LanguageTag(language), nullptr);
    tags.insert(LanguageTag(language));
    // Across the whole range only language 6 reads right to left.
    EXPECT_EQ(RightToLeft(language), language == 6) << language;
  }
  // Every language in range has a distinct tag, 23 in all; 0 and 24 lie outside the range and have
  // no tag.
  EXPECT_EQ(tags.size(), 23u);
  EXPECT_EQ(LanguageTag(0), nullptr);
  EXPECT_EQ(LanguageTag(24), nullptr);
}

}  // namespace
