#include "i18n/localization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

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
  int saved_ = 1;
};

// Properties of every text set rather than copies of its texts, so that
// texts can be added (to every set) without touching these tests. The own
// sets of the other languages are held to the same rules in
// language_texts_test.cpp.

const LocalizationEntry* EntryOf(const std::string& key) {
  for (const LocalizationEntry& entry : LocalizationTable())
    if (key == entry.key) return &entry;
  return nullptr;
}

// The printf conversions of a text in order ("%d", "%s", ...), or "bad"
// where a '%' does not start a conversion that Format's callers can feed (a
// stray '%' would make Format read an argument nobody passed).
std::vector<std::string> Conversions(const std::string& text) {
  static const std::regex conversion(R"(%(%|[-+ #0]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z)?[diuxXcs]))");
  std::vector<std::string> found;
  for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i)) {
    std::smatch match;
    std::string rest = text.substr(i);
    if (!std::regex_search(rest, match, conversion, std::regex_constants::match_continuous)) {
      found.push_back("bad");
      ++i;
      continue;
    }
    if (match.str() != "%%") found.push_back(match.str());
    i += match.length();
  }
  return found;
}

// The line structure of a text: its line feeds, with the carriage return
// before one counted as part of it.
std::vector<std::string> LineBreaks(const std::string& text) {
  std::vector<std::string> breaks;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') breaks.push_back(i > 0 && text[i - 1] == '\r' ? "\r\n" : "\n");
  return breaks;
}

TEST(LocalizationTable, EveryKeyOnceWithATextInEverySet) {
  std::set<std::string> keys;
  const std::regex key_form("UTF8(ID)?_[A-Z0-9_]+");
  for (const LocalizationEntry& entry : LocalizationTable()) {
    ASSERT_NE(entry.key, nullptr);
    EXPECT_TRUE(keys.insert(entry.key).second) << "twice: " << entry.key;
    EXPECT_TRUE(std::regex_match(entry.key, key_form)) << entry.key;
    for (int set = 0; set < kTextSetCount; ++set) {
      ASSERT_NE(entry.text[set], nullptr) << entry.key << " set " << set;
      EXPECT_GT(strlen(entry.text[set]), 0u) << entry.key << " set " << set;
    }
  }
  // A key that only a language's own set has would never be found.
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language)
    for (const LanguageText& own : OwnTexts(language))
      EXPECT_TRUE(keys.count(own.key)) << LanguageMenuName(language) << " alone has " << own.key;
}

TEST_F(LanguageTest, ConversionsAreWellFormedAndAgreeInEveryLanguage) {
  for (const LocalizationEntry& entry : LocalizationTable()) {
    const std::vector<std::string> english = Conversions(entry.text[kTextSetEnglish]);
    EXPECT_EQ(std::count(english.begin(), english.end(), "bad"), 0)
        << entry.key << ": " << entry.text[kTextSetEnglish];
    for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
      SetCurrentLanguage(language);
      EXPECT_EQ(Conversions(Text(entry.key)), english) << LanguageMenuName(language) << " " << entry.key;
    }
  }
}

// The Traditional Chinese texts are the Simplified ones in the other
// script: the same lines, paragraphs and line ends.
TEST(LocalizationTable, BothChineseSetsBreakLinesAlike) {
  for (const LocalizationEntry& entry : LocalizationTable())
    EXPECT_EQ(LineBreaks(entry.text[kTextSetSimplifiedChinese]),
              LineBreaks(entry.text[kTextSetTraditionalChinese]))
        << entry.key;
}

// Every key the program looks up (in its C++ sources and the console page)
// has a text; a missing one would show as its bare name.
TEST(LocalizationTable, EveryKeyTheProgramUsesHasAText) {
  namespace fs = std::filesystem;
  const fs::path root = KMAP_SOURCE_DIR;
  const std::set<std::string> skipped = {"tests", "i18n", "build", "var", "node_modules"};
  const std::set<std::string> kinds = {".cpp", ".h", ".js", ".html"};
  const std::regex key("UTF8(ID)?_[A-Z0-9_]+");
  int files = 0;
  std::set<std::string> missing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (skipped.count(name) || name.starts_with(".") || name.starts_with("build"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !kinds.count(it->path().extension().string())) continue;
    ++files;
    std::ifstream in(it->path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), key), end; m != end; ++m)
      if (m->str().back() != '_' && !EntryOf(m->str()))  // a key's prefix, completed at run time
        missing.insert(m->str() + " (" + fs::relative(it->path(), root).string() + ")");
  }
  EXPECT_GT(files, 50) << "the sources were not found under " << root;
  EXPECT_TRUE(missing.empty()) << [&] {
    std::string list;
    for (const std::string& m : missing) list += m + "\n";
    return list;
  }();
}

// A dialog writes LabelText(label) + EmptyFieldText(): the message must come
// out in lower case in every language, which the lowering only does for the
// scripts it knows (ASCII, Greek, Cyrillic; the others have no capitals in
// this text).
TEST_F(LanguageTest, EmptyFieldTextHasNoCapitalInEveryLanguage) {
  const std::regex capital(
      "[A-Z]|\xC3[\x80-\x9E]|\xCE[\x86-\xAB]|\xD0[\x80-\xAF]|\xC4["
      "\x80\x82\x84\x86\x88\x8A\x8C\x8E\x90\x92\x94"
      "\x96\x98\x9A\x9C\x9E\xA0\xA2\xA4\xA6\xA8\xAA\xAC\xAE\xB0\xB2\xB4\xB6\xB9\xBB\xBD\xBF]|\xC5["
      "\x81\x83\x85\x87"
      "\x8A\x8C\x8E\x90\x92\x94\x96\x98\x9A\x9C\x9E\xA0\xA2\xA4\xA6\xA8\xAA\xAC\xAE\xB0\xB2\xB4\xB6\xB8\xB9"
      "\xBB\xBD]");
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    SetCurrentLanguage(language);
    const std::string text = EmptyFieldText();
    EXPECT_FALSE(text.empty()) << LanguageMenuName(language);
    EXPECT_FALSE(std::regex_search(text, capital)) << LanguageMenuName(language) << ": " << text;
  }
}

TEST_F(LanguageTest, EveryLanguageReadsItsTextSet) {
  for (int language = kLanguageFirst; language <= kLanguageLast; ++language) {
    ASSERT_TRUE(SetCurrentLanguage(language));
    int set = language == 1 ? 0 : language == 2 ? 1 : 2;
    for (const auto& entry : LocalizationTable()) {
      const char* own = nullptr;
      for (const LanguageText& text : OwnTexts(language))
        if (strcmp(text.key, entry.key) == 0) own = text.text;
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
  for (int invalid : {0, -1, 24, 8000}) {
    EXPECT_FALSE(SetCurrentLanguage(invalid)) << invalid;
    EXPECT_EQ(CurrentLanguage(), 2);
  }
}

TEST_F(LanguageTest, MissingKeyShowsAsItsName) {
  for (int language : {1, 2, 3}) {
    SetCurrentLanguage(language);
    EXPECT_EQ(Lookup("UTF8_NO_SUCH_TEXT"), nullptr);
    EXPECT_EQ(Text("UTF8_NO_SUCH_TEXT"), "UTF8_NO_SUCH_TEXT");
    EXPECT_EQ(TextWide("UTF8_NO_SUCH_TEXT"), u"UTF8_NO_SUCH_TEXT");
    EXPECT_EQ(Format("UTF8_NO_SUCH_TEXT", 1), "UTF8_NO_SUCH_TEXT");
  }
  EXPECT_EQ(Lookup("UTF8_OK "), nullptr);  // compared byte for byte
  EXPECT_EQ(Lookup("utf8_ok"), nullptr);
  EXPECT_EQ(Lookup(nullptr), nullptr);
}

TEST_F(LanguageTest, LabelsAndEmptyFieldMessage) {
  SetCurrentLanguage(3);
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
  EXPECT_EQ(Format("UTF8_FMT_S_FAILED", ""), " failed");
}

TEST_F(LanguageTest, WideTextFollowsTheCurrentLanguage) {
  SetCurrentLanguage(1);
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
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(SystemLanguage(), c.expected) << (c.lang ? c.lang : "(unset)");
  }
}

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
