#include "i18n/localization.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/text_convert.h"
#include "i18n/language.h"
#include "i18n/language_texts.h"
#include "i18n/localization_table.h"

const char* Lookup(const char* key) {
  if (!key) return nullptr;
  const int language = CurrentLanguage();
  for (const LocalizationEntry& entry : LocalizationTable()) {
    if (strcmp(entry.key, key) != 0) continue;
    for (const LanguageText& own : OwnTexts(language)) {
      if (strcmp(own.key, key) == 0) return own.text;
    }
    return entry.text[TextSetOf(language)];
  }
  return nullptr;
}

std::string Text(const char* key) {
  const char* text = Lookup(key);
  if (text) return text;
  return key ? key : "";
}

std::u16string TextWide(const char* key) {
  return Utf8ToWide(Text(key).c_str());
}

std::string LabelText(const char* key) {
  std::string text = Text(key);
  if (SeparatesWords(CurrentLanguage())) text += ' ';
  return text;
}

namespace {

// Lower-cases the capitals of the scripts the texts are written in: ASCII,
// Greek and Cyrillic (the Latin texts' accented letters never start a word
// of UTF8_CANNOT_BE_EMPTY; Chinese, Japanese, Korean and Hebrew have no case).
std::string LowerCase(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = char(c - 'A' + 'a');
      continue;
    }
    if (i + 1 >= out.size()) break;
    unsigned char next = static_cast<unsigned char>(out[i + 1]);
    if (c == 0xD0 && next >= 0x90 && next <= 0x9F) {  // Cyrillic А..П -> а..п
      out[i + 1] = char(next + 0x20);
    } else if (c == 0xD0 && next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
      out[i] = char(0xD1);
      out[i + 1] = char(next - 0x20);
    } else if (c == 0xCE && next >= 0x91 && next <= 0x9F) {  // Greek Α..Ο -> α..ο
      out[i + 1] = char(next + 0x20);
    } else if (c == 0xCE && next >= 0xA0 && next <= 0xA9) {  // Π..Ω -> π..ω
      out[i] = char(0xCF);
      out[i + 1] = char(next - 0x20);
    }
    if (c >= 0xC0) ++i;  // past a two-byte letter's second byte
  }
  return out;
}

}  // namespace

std::string EmptyFieldText() {
  return LowerCase(Text("UTF8_CANNOT_BE_EMPTY"));
}

std::string Format(const char* pattern_key, ...) {
  std::string pattern = Text(pattern_key);
  va_list args;
  va_start(args, pattern_key);
  va_list measure;
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, pattern.c_str(), measure);
  va_end(measure);
  std::string out;
  if (length > 0) {
    out.resize(size_t(length));
    vsnprintf(out.data(), out.size() + 1, pattern.c_str(), args);
  }
  va_end(args);
  return out;
}
