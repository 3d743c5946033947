// A temporary settings folder for the console's tests, texts in English.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/setting_values.h"
#include "config/settings_store.h"
#include "i18n/language.h"

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kmap_console_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    store_ = SettingsStore((dir_ / "settings.json").string());
    WriteText(store_, "LogPath", (dir_ / "run.log").string());
    // A server started here without a password writes the one it makes here.
    WriteText(store_, "AdminPasswordFile", (dir_ / "admin-password").string());
    SetCurrentLanguage(kLanguageEnglish);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  SettingsStore store_{""};
};
