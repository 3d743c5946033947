// The language menu: "same as the system" and the 23 display languages,
// with the stored choice (`Lang` in the per-user settings) checked.
#pragma once
#include <string>
#include <vector>

#include "config/settings_store.h"

inline constexpr int kLanguageCommandBase =
    8000;  // command = language number + 8000; 8000 is "as the system"

struct LanguageMenuEntry {
  int command;
  std::string name;
  bool checked;
};

struct LanguageMenu {
  std::string title;                       // Text(UTF8_DISPLAY_LANGUAGE)
  std::vector<LanguageMenuEntry> entries;  // 8000 first, then 8001..8023
  std::string tag;                         // the current language's BCP 47 tag, for the page's lang
  bool right_to_left = false;              // the current language is written right to left
};

LanguageMenu BuildLanguageMenu(const SettingsStore& user_store);

// Carries out a menu command: stores the choice and makes the language
// current. True when the current language changed (the texts must be
// applied again); commands outside 8000..8023 change nothing.
bool ChooseLanguage(SettingsStore& user_store, int command);

// Makes the stored choice current as the console opens.
void SelectStoredLanguage(const SettingsStore& user_store);
