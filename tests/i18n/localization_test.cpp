/*
 * Checks the localization layer: a fixed table in which every key carries simplified Chinese,
 * traditional Chinese and English texts, per-language own texts laid over that table, and lookups
 * that read the current language's text or fall back to the key's name. It also covers the label
 * and format helpers, the language menu names, and choosing a language from a locale string, from
 * the locale environment variables or from a stored value. The current language is process-wide
 * state. Each SetCurrentLanguage or SelectLanguage call decides what every later Text, Lookup or
 * Format returns, so tests that set it run in a fixture that restores it.
 */
#include "i18n/localization.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "i18n/language.h"
#include "i18n/language_texts.h"
#include "i18n/localization_table.h"
#include "scoped_env.h"

namespace {

// The current language is process-wide: every test leaves it as it found it.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CurrentLanguage(); }
  void TearDown() override { SetCurrentLanguage(saved_); }

 private:
  // Placeholder only: SetUp overwrites it before any test body runs.
  int saved_ = 1;
};

TEST(LocalizationTable, HoldsEveryKeyOnceWithThreeTexts) {
  auto table = LocalizationTable();
  EXPECT_EQ(table.size(), 186u);  // 117 of the client family, 18 of the status panel, 51 of the administration page
  std::set<std::string> keys;
  for (const auto& entry : table) {
    EXPECT_TRUE(keys.insert(entry.key).second) << "duplicate " << entry.key;
    EXPECT_EQ(strncmp(entry.key, "UTF8", 4), 0) << entry.key;
    // Each entry's text array holds one text per set; none may be null or empty.
    for (const char* text : entry.text) {
      ASSERT_NE(text, nullptr) << entry.key;
      EXPECT_GT(strlen(text), 0u) << entry.key;
    }
  }
  // Pinning the first and last keys catches entries dropped or moved at either end.
  EXPECT_STREQ(table.front().key, "UTF8ID_ALL_MAP");
  EXPECT_STREQ(table.back().key, "UTF8_YES");
}

TEST(LocalizationTable, TextsAreExactInAllThreeSets) {
  const struct {
    const char* key;
    const char* simplified;
    const char* traditional;
    const char* english;
  } cases[] = {
      {"UTF8_BKG_SRV_MODE", "后台服务模式", "後台服務模式", "Background service mode "},
      {"UTF8ID_FNDMSG_OBJGROUP", "文件夹", "資料夾", "Group"},
      {"UTF8_FMT_MOST_ADD_N_S", "最多只能添加%d个%s", "最多只能添加%d個%s", "Can only add %d %s at most"},
      {"UTF8_COMP_READONLY_ADMIN_SET_PROMPT",
       "提示：口令为空时禁用只读管理员\r\n以该口令在控制台登录后只能查看服务器配置。",
       "提示：口令為空時禁用只讀管理員\r\n以該口令在控制台登錄後只能查看服務器配置。",
       "Hint: empty password to disable the read-only administrator"},
      {"UTF8_KARROWMAP_ENTERPRISE_SRV", "卡罗地图企业服务器", "卡羅地圖企業服務器",
       "Karrowmap enterprise server"},
      {"UTF8_INSTALL_SRV", "安装服务", "安裝服務", "install service"},
      {"UTF8_COMP_READONLY_ADMIN_PWD", "只读管理员口令", "只讀管理員口令", "readonly admin passwd"},
  };
  for (const auto& c : cases) {
    const LocalizationEntry* found = nullptr;
    for (const auto& entry : LocalizationTable()) {
      // The last match wins, which is the only match since the test above requires unique keys.
      if (strcmp(entry.key, c.key) == 0) found = &entry;
    }
    ASSERT_NE(found, nullptr) << c.key;
    EXPECT_STREQ(found->text[kTextSetSimplifiedChinese], c.simplified) << c.key;
    EXPECT_STREQ(found->text[kTextSetTraditionalChinese], c.traditional) << c.key;
    EXPECT_STREQ(found->text[kTextSetEnglish], c.english) << c.key;
  }
}

TEST(LocalizationTable, LongDetailTextKeepsItsParagraphs) {
  const LocalizationEntry* found = nullptr;
  for (const auto& entry : LocalizationTable())
    if (strcmp(entry.key, "UTF8_WIN_KARROWMAP_SRV_DETAIL") == 0) found = &entry;
  ASSERT_NE(found, nullptr);
  const LocalizationEntry& detail = *found;
  std::string english = detail.text[kTextSetEnglish];
  EXPECT_EQ(english.find("Background service mode: In this mode"), 0u);
  // The blank before the paragraph break is part of the text.
  EXPECT_NE(english.find("the service. \n\nApplication mode: Then"), std::string::npos);
  // The last 25 bytes are exactly "to configure the service.", so the text ends there with no
  // trailing break.
  EXPECT_EQ(english.substr(english.size() - 25), "to configure the service.");
  std::string simplified = detail.text[kTextSetSimplifiedChinese];
  EXPECT_NE(simplified.find("服务的运行。\n\n应用程式模式"), std::string::npos);
}

TEST_F(LanguageTest, EveryLanguageReadsItsTextSet) {
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    ASSERT_TRUE(SetCurrentLanguage(language));
    // Language 1 reads set 0 (simplified), 2 reads set 1 (traditional) and every other language
    // reads set 2 (English), unless its own texts hold the key. German, 13, thus reads its own
    // "Weiter" where English gives "Next".
    int set = language == 1 ? 0 : language == 2 ? 1 : 2;
    for (const auto& entry : LocalizationTable()) {
      const char* own = nullptr;
      for (const LanguageText& text : OwnTexts(language))
        if (strcmp(text.key, entry.key) == 0) own = text.text;
      // ASSERT ends the test at the first text that differs, reporting language and key.
      ASSERT_STREQ(Lookup(entry.key), own ? own : entry.text[set])
          << "language " << language << " " << entry.key;
    }
  }
  SetCurrentLanguage(3);
  EXPECT_EQ(Text("UTF8_OK"), "OK");
  EXPECT_EQ(Text("UTF8_NEXT_PAGE"), "Next");
  SetCurrentLanguage(13);  // German reads its own set
  EXPECT_EQ(Text("UTF8_NEXT_PAGE"), "Weiter");
}

TEST_F(LanguageTest, CurrentLanguageOnlyTakesValidNumbers) {
  ASSERT_TRUE(SetCurrentLanguage(2));
  // Each refusal returns false and leaves the language set just before, 2, in place.
  for (int invalid : {0, -1, 24, 8000}) {
    EXPECT_FALSE(SetCurrentLanguage(invalid)) << invalid;
    EXPECT_EQ(CurrentLanguage(), 2);
  }
}

TEST_F(LanguageTest, MissingKeyShowsAsItsName) {
  for (int language : {1, 2, 3}) {
    SetCurrentLanguage(language);
    EXPECT_EQ(Lookup("UTF8_NO_SUCH_TEXT"), nullptr);
    // Text, TextWide and Format all fall back to the key itself, and Format ignores its arguments
    // when it has no pattern.
    EXPECT_EQ(Text("UTF8_NO_SUCH_TEXT"), "UTF8_NO_SUCH_TEXT");
    EXPECT_EQ(TextWide("UTF8_NO_SUCH_TEXT"), u"UTF8_NO_SUCH_TEXT");
    EXPECT_EQ(Format("UTF8_NO_SUCH_TEXT", 1), "UTF8_NO_SUCH_TEXT");
  }
  EXPECT_EQ(Lookup("UTF8_OK "), nullptr);  // compared byte for byte
  EXPECT_EQ(Lookup("utf8_ok"), nullptr);
  // A null key also gives nullptr.
  EXPECT_EQ(Lookup(nullptr), nullptr);
}

TEST_F(LanguageTest, LabelsAndEmptyFieldMessage) {
  SetCurrentLanguage(3);
  // The English label keeps its trailing blank, so label plus EmptyFieldText reads as one
  // sentence; Chinese joins without a blank.
  EXPECT_EQ(LabelText("UTF8_KEYWORD"), "Keyword ");
  EXPECT_EQ(LabelText("UTF8_KEYWORD") + EmptyFieldText(), "Keyword cannot be empty");
  SetCurrentLanguage(17);  // Norwegian separates words: a blank follows
  EXPECT_EQ(LabelText("UTF8_IP_ADDR"), Text("UTF8_IP_ADDR") + " ");
  SetCurrentLanguage(8);  // Japanese does not
  EXPECT_EQ(LabelText("UTF8_IP_ADDR"), Text("UTF8_IP_ADDR"));
  SetCurrentLanguage(14);  // Cyrillic capitals are lowered too
  EXPECT_EQ(LabelText("UTF8_KEYWORD") + EmptyFieldText(), "Ключевое слово не может быть пустым");
  SetCurrentLanguage(16);  // and Greek ones
  EXPECT_EQ(LabelText("UTF8_KEYWORD") + EmptyFieldText(), "Λέξη-κλειδί δεν μπορεί να είναι κενή");
  SetCurrentLanguage(1);
  EXPECT_EQ(LabelText("UTF8_KEYWORD") + EmptyFieldText(), "关键字不能为空");
  SetCurrentLanguage(2);
  EXPECT_EQ(LabelText("UTF8_KEYWORD") + EmptyFieldText(), "關鍵字不能爲空");
}

TEST_F(LanguageTest, FormatFillsTheLocalizedPattern) {
  SetCurrentLanguage(1);
  EXPECT_EQ(Format("UTF8_FMT_MOST_ADD_N_S", 5, "IP地址"), "最多只能添加5个IP地址");
  EXPECT_EQ(Format("UTF8_FMT_SURE_TO_S", "删除服务"), "您确定要删除服务");
  SetCurrentLanguage(3);
  EXPECT_EQ(Format("UTF8_FMT_MOST_ADD_N_S", 20, "IP Address"), "Can only add 20 IP Address at most");
  EXPECT_EQ(Format("UTF8_MYSQL_ERR_TABLE", "user_obj_group_0"), "Db table [user_obj_group_0] check failed");
  // An empty argument leaves only the rest of the English pattern, here " failed".
  EXPECT_EQ(Format("UTF8_FMT_S_FAILED", ""), " failed");
}

TEST_F(LanguageTest, WideTextFollowsTheCurrentLanguage) {
  SetCurrentLanguage(1);
  // TextWide gives the current language's text as a UTF-16 string, so it changes with
  // SetCurrentLanguage just as Text does.
  EXPECT_EQ(TextWide("UTF8_OK"), u"确定");
  SetCurrentLanguage(2);
  EXPECT_EQ(TextWide("UTF8_OK"), u"確定");
  SetCurrentLanguage(8);
  EXPECT_EQ(TextWide("UTF8_OK"), u"OK");
}

TEST(LanguageMenu, NamesStandAsTheyAre) {
  const std::pair<int, const char*> cases[] = {
      {1, "简体中文"}, {2, "繁體中文"}, {3, "English"},    {4, "Finnish"},  {12, "Spanish"},
      {19, "Turkish"}, {20, "Czech"},   {21, "Slovenian"}, {23, "Swedish"},
  };
  for (const auto& [language, name] : cases) EXPECT_STREQ(LanguageMenuName(language), name) << language;
  std::set<std::string> names;
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    ASSERT_NE(LanguageMenuName(language), nullptr);
    names.insert(LanguageMenuName(language));
  }
  // The 23 languages of the range all have distinct menu names; 0 and 24 are outside it and give
  // nullptr.
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(LanguageMenuName(0), nullptr);
  EXPECT_EQ(LanguageMenuName(24), nullptr);
}

TEST(LanguageFromLocale, MapsLanguageAndTerritory) {
  const std::pair<const char*, int> cases[] = {
      {"zh_CN.UTF-8", 1},
      {"zh_CN", 1},
      {"zh_SG.UTF-8", 2},
      {"zh_TW", 2},
      {"zh_HK.Big5HKSCS", 2},
      {"zh", 2},
      {"cs_CZ.UTF-8", 20},
      {"da_DK", 5},
      {"nl_NL", 9},
      {"fi_FI", 4},
      {"fr_CA.UTF-8", 11},
      {"de_DE@euro", 13},
      {"el_GR", 16},
      {"he_IL", 6},
      {"hu_HU", 18},
      {"it_IT", 15},
      {"ja_JP.eucJP", 8},
      {"ko_KR", 7},
      {"nb_NO", 17},
      {"nn_NO", 17},
      {"no_NO", 17},
      {"pl_PL", 22},
      {"pt_BR.UTF-8", 10},
      {"ru_RU.KOI8-R", 14},
      {"sl_SI", 21},
      {"es_ES", 12},
      {"sv_SE", 23},
      {"tr_TR", 19},
      {"en_US.UTF-8", 3},
      {"C", 3},
      {"C.UTF-8", 3},
      {"POSIX", 3},
      {"", 3},
      {"uk_UA", 3},
      {"zz", 3},
  };
  // Chinese with territory CN maps to 1, and any other territory or none maps to 2. nb, nn and no
  // all give 17. Codeset and @modifier suffixes are ignored, and C, POSIX, empty, unlisted
  // languages and nullptr all give 3.
  for (const auto& [locale, language] : cases) EXPECT_EQ(LanguageFromLocale(locale), language) << locale;
  EXPECT_EQ(LanguageFromLocale(nullptr), 3);
}

TEST(SystemLanguage, FirstNonEmptyVariableWins) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    int expected;
  } cases[] = {
      {"de_DE.UTF-8", "zh_CN.UTF-8", "fr_FR", 13},
      {nullptr, "zh_SG.UTF-8", "zh_CN.UTF-8", 2},
      {"", "", "ja_JP.UTF-8", 8},
      {nullptr, nullptr, "C", 3},
      {nullptr, nullptr, nullptr, 3},
  };
  // Order is LC_ALL, then LC_MESSAGES, then LANG; an empty value counts as unset, and with all
  // three unset the result is 3.
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(SystemLanguage(), c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

// SelectLanguage(0) takes the system language from the environment, and a number in range is taken
// as given; either one becomes current. Out-of-range numbers leave the current language in place
// and return it, 12 here.
TEST_F(LanguageTest, SelectionUsesStoredValueOrSystem) {
  ScopedEnv env;
  env.Set("LC_ALL", "zh_SG.UTF-8");
  SetCurrentLanguage(1);
  EXPECT_EQ(SelectLanguage(0), 2);  // Chinese (Singapore): Traditional texts
  EXPECT_EQ(Text("UTF8_OK"), "確定");
  EXPECT_EQ(SelectLanguage(12), 12);
  EXPECT_EQ(Text("UTF8_OK"), "Aceptar");
  EXPECT_EQ(SelectLanguage(24), 12);  // out of range: unchanged
  EXPECT_EQ(SelectLanguage(-3), 12);
  env.Set("LC_ALL", "C");
  EXPECT_EQ(SelectLanguage(0), 3);
}

}  // namespace
