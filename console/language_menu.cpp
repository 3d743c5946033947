/*
 * Builds the display-language menu from the per-user `Lang` value and carries out its commands,
 * where 0 means following the system language and 1..kLanguageLast a fixed language. The check
 * marks follow the stored value, while the tag and direction describe the language in use now.
 */
#include "console/language_menu.h"

#include "i18n/language.h"
#include "i18n/localization.h"

namespace {
constexpr const char* kLangKey = "Lang";
}

LanguageMenu BuildLanguageMenu(const SettingsStore& user_store) {
  const int stored = user_store.GetInt(kLangKey, 0);
  LanguageMenu menu;
  menu.title = Text("UTF8_DISPLAY_LANGUAGE");
  menu.entries.push_back({kLanguageCommandBase, Text("UTF8_SAME_WITH_SYSTEM_LANGUAGE"), stored == 0});
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language)
    menu.entries.push_back({kLanguageCommandBase + language, LanguageMenuName(language), stored == language});
  menu.tag = LanguageTag(CurrentLanguage());
  menu.right_to_left = RightToLeft(CurrentLanguage());
  return menu;
}

bool ChooseLanguage(SettingsStore& user_store, int command) {
  const int number = command - kLanguageCommandBase;
  // Command 8005 gives number 5; anything below the base or past the last language is refused
  // without writing.
  if (number < 0 || number > kLanguageLast) return false;
  // Choosing the stored value again writes nothing and reports no change.
  if (number == user_store.GetInt(kLangKey, 0)) return false;
  user_store.WriteInt(kLangKey, number);
  // 0 resolves to the system language, so switching to "as the system" when that is already the
  // current language stores 0 but returns false.
  const int derived = number == 0 ? SystemLanguage() : number;
  if (derived == CurrentLanguage()) return false;
  return SetCurrentLanguage(derived);
}

void SelectStoredLanguage(const SettingsStore& user_store) {
  SelectLanguage(user_store.GetInt(kLangKey, 0));
}
