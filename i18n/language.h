// Display languages: their numbers and menu names, the process-wide current
// language and how it is chosen from the stored setting or the user's locale.
#pragma once
#include "i18n/localization_table.h"

inline constexpr int kLanguageFirst = 1;  // Simplified Chinese
inline constexpr int kLanguageLast = 23;
inline constexpr int kLanguageEnglish = 3;
inline constexpr int kLanguageHebrew = 6;
inline constexpr int kLanguageJapanese = 8;

// The name shown in the language menu for `language` (the same in every
// language), or null outside 1..23.
const char* LanguageMenuName(int language);

// The BCP 47 tag of `language` ("zh-CN", "he", ...), or null outside 1..23.
const char* LanguageTag(int language);
// Whether `language` is written from right to left (Hebrew).
bool RightToLeft(int language);
// Whether `language` puts a blank between words (not Chinese nor Japanese),
// so that a label is followed by a blank before the next text.
bool SeparatesWords(int language);

// The set of the shared table `language` reads: 1 the Simplified Chinese
// texts, 2 the Traditional ones, every other language the English ones
// (which a language with its own text set falls back on for a key it lacks).
TextSet TextSetOf(int language);

// The process-wide current language, initially 1. Safe from any thread.
int CurrentLanguage();
// Makes `language` current when it lies in 1..23; otherwise changes nothing
// and returns false.
bool SetCurrentLanguage(int language);

// The language of a POSIX locale name such as "zh_TW.UTF-8" or "de_DE@euro":
// zh_CN gives 1, every other Chinese locale 2, then the languages of the
// table; "C", "POSIX", an empty or unknown name give 3.
int LanguageFromLocale(const char* locale);
// The user's language from LC_ALL, LC_MESSAGES and LANG (the first one set
// and not empty wins, as for the C library's message catalogues).
int SystemLanguage();

// The selection carried out when the console opens: a stored `Lang` of 0
// means the system language; a result in 1..23 becomes current, anything
// else leaves the current language alone. Returns the current language.
int SelectLanguage(int stored_lang);
