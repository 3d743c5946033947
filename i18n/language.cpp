/*
 * Maps language numbers, counted from kLanguageFirst in menu order, to menu names, text sets, BCP
 * 47 tags and layout traits, and picks a language from a stored choice or the locale environment.
 * The current language lives in one atomic shared by all threads. SelectLanguage sets it, and
 * SetCurrentLanguage refuses numbers outside kLanguageFirst to kLanguageLast.
 */
#include "i18n/language.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kMenuNames[kLanguageLast] = {
    "简体中文",  "繁體中文",   "English", "Finnish", "Danish",    "Hebrew",  "Korean",  "Japanese",
    "Dutch",     "Portuguese", "French",  "Spanish", "German",    "Russian", "Italian", "Greek",
    "Norwegian", "Hungarian",  "Turkish", "Czech",   "Slovenian", "Polish",  "Swedish",
};

// ISO 639-1 codes of the languages that have a number of their own besides
// Chinese; Norwegian comes in three spellings.
constexpr struct {
  const char* code;
  int language;
} kLocaleLanguages[] = {
    {"cs", 20}, {"da", 5},  {"nl", 9},  {"fi", 4},  {"fr", 11}, {"de", 13}, {"el", 16}, {"he", 6},
    {"hu", 18}, {"it", 15}, {"ja", 8},  {"ko", 7},  {"nb", 17}, {"nn", 17}, {"no", 17}, {"pl", 22},
    {"pt", 10}, {"ru", 14}, {"sl", 21}, {"es", 12}, {"sv", 23}, {"tr", 19},
};

// BCP 47 tags in menu order, for the page's lang attribute.
constexpr const char* kLanguageTags[kLanguageLast] = {
    "zh-CN", "zh-TW", "en", "fi", "da", "he", "ko", "ja", "nl", "pt", "fr", "es",
    "de",    "ru",    "it", "el", "nb", "hu", "tr", "cs", "sl", "pl", "sv",
};

std::atomic<int> current_language{kLanguageFirst};

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

const char* LanguageMenuName(int language) {
  if (language < kLanguageFirst || language > kLanguageLast) return nullptr;
  // The tables are indexed from zero, so language 1 reads entry 0.
  return kMenuNames[language - 1];
}

TextSet TextSetOf(int language) {
  if (language == 1) return kTextSetSimplifiedChinese;
  if (language == 2) return kTextSetTraditionalChinese;
  // Only the two Chinese numbers have text sets of their own; every other language gets the
  // English set.
  return kTextSetEnglish;
}

const char* LanguageTag(int language) {
  if (language < kLanguageFirst || language > kLanguageLast) return nullptr;
  return kLanguageTags[language - 1];
}

bool RightToLeft(int language) {
  return language == kLanguageHebrew;
}

bool SeparatesWords(int language) {
  return language != 1 && language != 2 && language != kLanguageJapanese;
}

int CurrentLanguage() {
  return current_language.load(std::memory_order_relaxed);
}

bool SetCurrentLanguage(int language) {
  if (language < kLanguageFirst || language > kLanguageLast) return false;
  current_language.store(language, std::memory_order_relaxed);
  return true;
}

int LanguageFromLocale(const char* locale) {
  if (!locale) return kLanguageEnglish;
  // language[_territory][.codeset][@modifier]
  std::string name(locale, strcspn(locale, ".@"));
  size_t underscore = name.find('_');
  std::string language = Lower(name.substr(0, underscore));
  std::string territory = underscore == std::string::npos ? "" : Lower(name.substr(underscore + 1));
  // Example: "zh_CN.UTF-8" gives 1; "zh_TW", "zh_HK" or a bare "zh" give 2; "nb_NO" matches nb and
  // gives 17; "C" or "en_US" fall through to English.
  if (language == "zh") return territory == "cn" ? 1 : 2;
  for (const auto& entry : kLocaleLanguages) {
    if (language == entry.code) return entry.language;
  }
  return kLanguageEnglish;
}

int SystemLanguage() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(variable);
    // The first variable that is set and non-empty decides, even if it names an unknown language.
    if (value && *value) return LanguageFromLocale(value);
  }
  return kLanguageEnglish;
}

int SelectLanguage(int stored_lang) {
  int language = stored_lang == 0 ? SystemLanguage() : stored_lang;
  // A stored number out of range is refused by SetCurrentLanguage, so the previous current
  // language is returned. A stored 0 means follow the system.
  SetCurrentLanguage(language);
  return CurrentLanguage();
}
