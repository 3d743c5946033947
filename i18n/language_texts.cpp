#include "i18n/language_texts.h"

#include "i18n/language.h"

namespace {

using TextsOf = std::span<const LanguageText> (*)();

// Indexed by language number - 4, in the order of the language menu. A null
// entry is a language still reading the English texts.
constexpr TextsOf kOwnTexts[kLanguageLast - 3] = {
    FinnishTexts,     // 4 Finnish
    DanishTexts,      // 5 Danish
    HebrewTexts,      // 6 Hebrew
    KoreanTexts,      // 7 Korean
    JapaneseTexts,    // 8 Japanese
    DutchTexts,       // 9 Dutch
    PortugueseTexts,  // 10 Portuguese
    FrenchTexts,      // 11 French
    SpanishTexts,     // 12 Spanish
    GermanTexts,      // 13 German
    RussianTexts,     // 14 Russian
    ItalianTexts,     // 15 Italian
    GreekTexts,       // 16 Greek
    NorwegianTexts,   // 17 Norwegian
    HungarianTexts,   // 18 Hungarian
    TurkishTexts,     // 19 Turkish
    CzechTexts,       // 20 Czech
    SlovenianTexts,   // 21 Slovenian
    PolishTexts,      // 22 Polish
    SwedishTexts,     // 23 Swedish
};

}  // namespace

std::span<const LanguageText> OwnTexts(int language) {
  if (language < 4 || language > kLanguageLast) return {};
  TextsOf texts = kOwnTexts[language - 4];
  return texts ? texts() : std::span<const LanguageText>{};
}
