#include "i18n/localization.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "i18n/language.h"
#include "i18n/localization_table.h"
#include "foundation/text_convert.h"

const char* Lookup(const char* key) {
  if (!key) return nullptr;
  TextSet set = TextSetOf(CurrentLanguage());
  for (const LocalizationEntry& entry : LocalizationTable()) {
    if (strcmp(entry.key, key) == 0) return entry.text[set];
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
  if (TextSetOf(CurrentLanguage()) == kTextSetEnglish) text += ' ';
  return text;
}

std::string EmptyFieldText() {
  // ASCII lower-casing is enough: the Chinese texts have no case.
  std::string text = Text("UTF8_CANNOT_BE_EMPTY");
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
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
