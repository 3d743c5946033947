// The text sets of the languages that have one of their own besides the
// three of the shared table (Simplified Chinese, Traditional Chinese,
// English): one file per language, each a table of key -> text.
#pragma once
#include <span>

struct LanguageText {
  const char* key;   // a key of the shared table
  const char* text;  // UTF-8; placeholders and line breaks as in the English text
};

// The own text set of `language` (4..23), or an empty span for a language
// that reads the shared table (1..3) or a number outside the menu.
std::span<const LanguageText> OwnTexts(int language);

// One per language file.
std::span<const LanguageText> FinnishTexts();
std::span<const LanguageText> DanishTexts();
std::span<const LanguageText> HebrewTexts();
std::span<const LanguageText> KoreanTexts();
std::span<const LanguageText> JapaneseTexts();
std::span<const LanguageText> DutchTexts();
std::span<const LanguageText> PortugueseTexts();
std::span<const LanguageText> FrenchTexts();
std::span<const LanguageText> SpanishTexts();
std::span<const LanguageText> GermanTexts();
std::span<const LanguageText> RussianTexts();
std::span<const LanguageText> ItalianTexts();
std::span<const LanguageText> GreekTexts();
std::span<const LanguageText> NorwegianTexts();
std::span<const LanguageText> HungarianTexts();
std::span<const LanguageText> TurkishTexts();
std::span<const LanguageText> CzechTexts();
std::span<const LanguageText> SlovenianTexts();
std::span<const LanguageText> PolishTexts();
std::span<const LanguageText> SwedishTexts();
