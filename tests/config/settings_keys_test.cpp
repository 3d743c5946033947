// The key table against the loaders: defaults and field sizes come from the
// table, and every loader reads the key it means.
#include "config/settings_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "config/login_settings.h"
#include "config/run_log_settings.h"
#include "config/service_settings.h"
#include "config/setting_checks.h"
#include "config/setting_values.h"
#include "config/settings_codec.h"
#include "config/settings_store.h"

namespace fs = std::filesystem;

namespace {

class SettingsKeysTest : public ::testing::Test {
 protected:
  // Each test gets its own directory under the temp path, named by process id and test name, so
  // separate processes and separate tests do not share store files. It is removed before and after
  // the test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_keys_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A store of its own for every call, empty until written.
  SettingsStore FreshStore() {
    // Stores are numbered s1.json, s2.json and so on inside the test's directory, so each call
    // starts from a file no earlier call wrote.
    return SettingsStore((dir_ / ("s" + std::to_string(++stores_) + ".json")).string());
  }

  fs::path dir_;
  int stores_ = 0;
};

// Everything the loaders fill from one store.
struct Loaded {
  // login, map and db are value-initialised, so any field a loader leaves alone reads as zero.
  LoginSettings login{};
  MapServiceSettings map{};
  DatabaseSettings db{};
  RunLogSettings log;
};

// Runs all four loaders against one store. The run-log settings come back by value, while the
// others fill the given structs.
Loaded LoadAll(const SettingsStore& store) {
  Loaded out;
  LoadLoginSettings(store, &out.login);
  LoadMapServiceSettings(store, &out.map);
  LoadDatabaseSettings(store, &out.db);
  out.log = LoadRunLogSettings(store);
  return out;
}

TEST(SettingKeyTable, RowsAreWellFormed) {
  // SettingKeys returns the table and reports its row count through the pointer.
  size_t count;
  const SettingKey* keys = SettingKeys(&count);
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    const SettingKey& key = keys[i];
    // A second row with the same name fails here, and FindSettingKey must return the very row in
    // the table, compared by address.
    EXPECT_TRUE(names.insert(key.name).second) << key.name << " appears twice";
    EXPECT_EQ(FindSettingKey(key.name), &key);
    ASSERT_NE(key.text_default, nullptr) << key.name;
    // Integer keys carry no field size, an empty text default and the plain stored form. Text keys
    // carry a zero integer default and, when sized, a default shorter than the field, so its
    // terminating zero fits.
    if (key.type == SettingType::kInt) {
      EXPECT_EQ(key.field_size, 0u) << key.name;
      EXPECT_STREQ(key.text_default, "") << key.name << ": an integer has no text default";
      EXPECT_EQ(key.form, StoredForm::kPlain) << key.name;
    } else {
      EXPECT_EQ(key.int_default, 0) << key.name << ": a text has no integer default";
      if (key.field_size) {
        EXPECT_LT(strlen(key.text_default), key.field_size) << key.name << ": default overflows";
      }
    }
  }
  EXPECT_EQ(FindSettingKey("listenport"), nullptr);  // names are exact
  EXPECT_EQ(FindSettingKey("EncMac"), nullptr);      // the per-user record is not a machine-wide key
}

TEST_F(SettingsKeysTest, EmptyStoreLoadsEveryDefaultFromTheTable) {
  SettingsStore store = FreshStore();
  Loaded l = LoadAll(store);
  // Any nonzero integer default counts as on. The loaders are expected to store such flags as
  // exactly 1 and off as 0.
  auto flag = [](IntSetting key) { return key.fallback() ? 1 : 0; };

  EXPECT_EQ(l.login.remote_allowed, flag("RemoteAllow"));
  EXPECT_EQ(l.login.allow_list_only, flag("AllowListOnly"));
  EXPECT_EQ(l.login.listen_port, IntSetting("ListenPort").fallback());
  EXPECT_EQ(l.login.listen_port, 1616);
  EXPECT_STREQ(l.login.admin_pwd, TextSetting("LoginPwd").fallback());
  EXPECT_STREQ(l.login.readonly_pwd, TextSetting("LoginReadonlyPwd").fallback());
  EXPECT_EQ(l.login.readonly_realtime, flag("AllowRealtimeCommand"));
  EXPECT_EQ(l.login.allow_count, 0);

  EXPECT_STREQ(l.map.login_info, TextSetting("ServiceLoginInfo").fallback());
  EXPECT_EQ(l.map.login_map_go, IntSetting("ServiceLoginMapGo").fallback());
  EXPECT_EQ(l.map.login_map_idx, IntSetting("ServiceLoginMapIdx").fallback());
  EXPECT_EQ(l.map.login_map_level, IntSetting("ServiceLoginMapLevel").fallback());
  EXPECT_EQ(l.map.map_service_on, flag("MapServiceFlag"));
  EXPECT_STREQ(l.map.map_path, TextSetting("MapServicePath").fallback());
  EXPECT_EQ(l.map.share_flag, IntSetting("MapServiceShareFlag").fallback());
  EXPECT_EQ(l.map.auth_flag, IntSetting("MapServiceAuthFlag").fallback());
  EXPECT_EQ(l.map.anonymous_on, 1);  // follows the default flag, below 2
  EXPECT_STREQ(l.map.anonymous_pwd, TextSetting("MapServiceAnonymousPwd").fallback());
  EXPECT_EQ(l.map.anonymous_list_only, IntSetting("MapServiceAnonymousAllowListOnly").fallback());
  EXPECT_TRUE(l.map.clients.empty());
  EXPECT_EQ(l.map.map_select, TextSetting("MapServiceMapSelect").fallback());

  EXPECT_EQ(l.db.user_service_on, flag("UserServiceFlag"));
  EXPECT_STREQ(l.db.host, TextSetting("MysqlHost").fallback());
  EXPECT_STREQ(l.db.user, TextSetting("MysqlUser").fallback());
  EXPECT_STREQ(l.db.password, "");

  EXPECT_EQ(l.log.path, DefaultRunLogPath());  // the empty default stands for the computed path
  EXPECT_EQ(l.log.size_mb, 100u);              // and 0 for 100 MB

  // The codec of an empty store is keyed by the table's phrase, as is the
  // codec built without a phrase.
  std::string sample = CodecFromStore(store).Encode("sample");
  EXPECT_EQ(sample, SettingsTextCodec(TextSetting("SettingsCodecKey").fallback()).Encode("sample"));
  EXPECT_EQ(sample, SettingsTextCodec().Encode("sample"));

  // The built-in key texts read by the tile store and the machine identity.
  for (TextSetting key :
       {TextSetting("SettingsCodecKey"), TextSetting("EncMacKey"), TextSetting("MapTileKey")}) {
    // For each of these keys, ReadText on a store that lacks it falls back to the table's
    // non-empty text.
    EXPECT_STRNE(key.fallback(), "") << key.name() << ": a built-in key text";
    EXPECT_EQ(ReadText(store, key), key.fallback()) << key.name();
  }
}

// One stored value per key, and where the loaders must put it: a loader that
// reads the wrong key, or into the wrong field, fails its row.
TEST_F(SettingsKeysTest, EveryLoaderKeyReachesItsField) {
  // The codec's machine-code text for 0x77 lets the allow-list case store the form the loader
  // parses back to 0x77.
  SettingsTextCodec codec;
  const std::string code = codec.MachineCodeToText(0x77);
  // Each case stores one key with a value unlike its default. It then checks the field, or fields,
  // that this value must reach.
  struct Case {
    const char* key;
    int32_t number;    // for integer keys
    std::string text;  // for text keys
    std::function<bool(const Loaded&)> holds;
  };
  // Some rows check derived fields. MapServiceAuthFlag 4 also turns anonymous_on off, and
  // UserServiceFlag 1 also allows user logins. The latlng text splits at the comma into two
  // doubles; 31.5 and 121.25 are exact in binary, so == compares them exactly. MysqlPwd is stored
  // in codec form and must load as plain text.
  const Case cases[] = {
      {"RemoteAllow", 1, "", [](const Loaded& l) { return l.login.remote_allowed == 1; }},
      {"AllowListOnly", 1, "", [](const Loaded& l) { return l.login.allow_list_only == 1; }},
      {"ListenPort", 2345, "", [](const Loaded& l) { return l.login.listen_port == 2345; }},
      {"LoginPwd", 0, "ABCDEF0123456789",
       [](const Loaded& l) { return !strcmp(l.login.admin_pwd, "ABCDEF0123456789"); }},
      {"LoginReadonlyPwd", 0, "0123456789ABCDEF",
       [](const Loaded& l) { return !strcmp(l.login.readonly_pwd, "0123456789ABCDEF"); }},
      {"AllowRealtimeCommand", 1, "", [](const Loaded& l) { return l.login.readonly_realtime == 1; }},
      {"RemoteAllowList", 0, "office|10.1.2.3|\r\n",
       [](const Loaded& l) {
         return l.login.allow_count == 1 && l.login.allow_list[0].address == 0x0A010203u;
       }},
      {"LogPath", 0, "/srv/kmap/run.log", [](const Loaded& l) { return l.log.path == "/srv/kmap/run.log"; }},
      {"LogMaxSize", 7, "", [](const Loaded& l) { return l.log.size_mb == 7; }},
      {"ServiceLoginInfo", 0, "welcome",
       [](const Loaded& l) { return !strcmp(l.map.login_info, "welcome"); }},
      {"ServiceLoginMapGo", 1, "", [](const Loaded& l) { return l.map.login_map_go == 1; }},
      {"ServiceLoginMapIdx", 5, "", [](const Loaded& l) { return l.map.login_map_idx == 5; }},
      {"ServiceLoginMapLevel", 9, "", [](const Loaded& l) { return l.map.login_map_level == 9; }},
      {"ServiceLoginMapLatlng", 0, "31.5,121.25",
       [](const Loaded& l) { return l.map.login_map_lat == 31.5 && l.map.login_map_lng == 121.25; }},
      {"MapServiceFlag", 1, "", [](const Loaded& l) { return l.map.map_service_on == 1; }},
      {"MapServicePath", 0, "/srv/maps",
       [](const Loaded& l) { return !strcmp(l.map.map_path, "/srv/maps"); }},
      {"MapServiceShareFlag", 3, "", [](const Loaded& l) { return l.map.share_flag == 3; }},
      {"MapServiceAuthFlag", 4, "",
       [](const Loaded& l) { return l.map.auth_flag == 4 && l.map.anonymous_on == 0; }},
      {"MapServiceAnonymousPwd", 0, "guest",
       [](const Loaded& l) { return !strcmp(l.map.anonymous_pwd, "guest"); }},
      {"MapServiceAnonymousAllowListOnly", 1, "",
       [](const Loaded& l) { return l.map.anonymous_list_only == 1; }},
      {"MapServiceAllowMacList", 0, "pc|" + code + "\n",
       [](const Loaded& l) { return l.map.clients.size() == 1 && l.map.clients[0].machine_code == 0x77; }},
      {"MapServiceMapSelect", 0, "101 0,102 1",
       [](const Loaded& l) { return l.map.map_select == "101 0,102 1"; }},
      {"UserServiceFlag", 1, "",
       [](const Loaded& l) { return l.db.user_service_on == 1 && l.db.user_logins_allowed == 1; }},
      {"MysqlHost", 0, "db.example", [](const Loaded& l) { return !strcmp(l.db.host, "db.example"); }},
      {"MysqlUser", 0, "kmap", [](const Loaded& l) { return !strcmp(l.db.user, "kmap"); }},
      {"MysqlPwd", 0, codec.Encode("dbsecret"),
       [](const Loaded& l) { return !strcmp(l.db.password, "dbsecret"); }},
  };
  // Each case uses a fresh store, so only its own key differs from the defaults. The write call
  // follows the key's type in the table.
  for (const Case& c : cases) {
    const SettingKey* key = FindSettingKey(c.key);
    ASSERT_NE(key, nullptr) << c.key;
    SettingsStore store = FreshStore();
    if (key->type == SettingType::kInt)
      ASSERT_TRUE(store.WriteInt(c.key, c.number)) << c.key;
    else
      ASSERT_TRUE(store.WriteString(c.key, c.text.c_str())) << c.key;
    EXPECT_TRUE(c.holds(LoadAll(store))) << c.key;
  }
}

TEST_F(SettingsKeysTest, TextsAreCutToTheirFieldWithoutSplittingACharacter) {
  const std::string accent = "\xC3\xA9";  // two bytes
  using Reader = std::function<std::string(const SettingsStore&)>;
  const Reader user = [](const SettingsStore& s) { return std::string(LoadAll(s).db.user); };
  const Reader anonymous = [](const SettingsStore& s) { return std::string(LoadAll(s).map.anonymous_pwd); };
  const Reader select = [](const SettingsStore& s) { return ReadText(s, "MapServiceMapSelect"); };
  // MysqlUser's field holds 31 bytes of text, so 31 'u' fit. 30 'u' plus the two-byte character
  // make 32, so the whole character is dropped. 29 'u', the character and 'x' also make 32, so
  // only 'x' is dropped. MapServiceAnonymousPwd keeps 19 of 25 bytes.
  const struct {
    const char* key;
    Reader read;
    std::string stored;
    std::string expected;
  } cases[] = {
      {"MysqlUser", user, std::string(31, 'u'), std::string(31, 'u')},  // fills the field exactly
      {"MysqlUser", user, std::string(30, 'u') + accent,
       std::string(30, 'u')},  // would split the last character
      {"MysqlUser", user, std::string(29, 'u') + accent + "x", std::string(29, 'u') + accent},
      {"MapServiceAnonymousPwd", anonymous, std::string(25, 'g'), std::string(19, 'g')},
      {"MapServiceMapSelect", select, std::string(5000, '1'),
       std::string(5000, '1')},  // no field: kept whole
  };
  for (const auto& c : cases) {
    SettingsStore store = FreshStore();
    ASSERT_TRUE(store.WriteString(c.key, c.stored.c_str()));
    EXPECT_EQ(c.read(store), c.expected) << c.key << " stored with " << c.stored.size() << " bytes";
  }

  // A stored MysqlPwd is the codec form, longer than the field: read whole,
  // then the decoded password is cut to the field.
  SettingsStore store = FreshStore();
  SettingsTextCodec codec;
  std::string encoded = codec.Encode(std::string(31, 'p'));
  // The encoded form must be longer than the field. That shows the stored text is not cut before
  // it is decoded.
  ASSERT_GT(encoded.size(), TextSetting("MysqlPwd").field_size());
  ASSERT_TRUE(store.WriteString("MysqlPwd", encoded.c_str()));
  EXPECT_EQ(ReadText(store, "MysqlPwd"), encoded);
  EXPECT_EQ(LoadAll(store).db.password, std::string(31, 'p'));

  // A phrase of the site's own keys the codec; an empty one reads as the
  // default, like an absent one.
  ASSERT_TRUE(store.WriteString("SettingsCodecKey", "own phrase"));
  EXPECT_EQ(CodecFromStore(store).Encode("x"), SettingsTextCodec("own phrase").Encode("x"));
  ASSERT_TRUE(store.WriteString("SettingsCodecKey", ""));
  EXPECT_EQ(ReadText(store, "SettingsCodecKey"), TextSetting("SettingsCodecKey").fallback());
}

}  // namespace

// A default that the key's own check refuses would make every fresh install
// report a bad setting; the cache sizes carry values of their own meaning.
TEST(SettingKeyTable, EveryIntegerDefaultPassesItsCheck) {
  // CheckIntValue returns an empty string for an accepted value and a message otherwise.
  size_t count;
  const SettingKey* keys = SettingKeys(&count);
  for (size_t i = 0; i < count; ++i) {
    if (keys[i].type == SettingType::kInt) {
      EXPECT_EQ(CheckIntValue(keys[i], keys[i].int_default), "") << keys[i].name;
    }
  }
  // MapTileCacheMB takes -1, 0 and values up to 65536, but not -2 or 65537. MapStorePageCacheKB
  // takes 64 through 1 << 20, but not 0, 63 or one above. Since -1 is MapTileCacheMB's default,
  // the check must accept it.
  const struct {
    const char* key;
    int32_t value;
    bool accepted;
  } cases[] = {
      {"MapTileCacheMB", -1, true},           {"MapTileCacheMB", 0, true},
      {"MapTileCacheMB", -2, false},          {"MapTileCacheMB", 65536, true},
      {"MapTileCacheMB", 65537, false},       {"MapStorePageCacheKB", 64, true},
      {"MapStorePageCacheKB", 63, false},     {"MapStorePageCacheKB", 0, false},
      {"MapStorePageCacheKB", 1 << 20, true}, {"MapStorePageCacheKB", (1 << 20) + 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckIntValue(*FindSettingKey(c.key), c.value).empty(), c.accepted) << c.key << " " << c.value;
  EXPECT_EQ(FindSettingKey("MapTileCacheMB")->int_default, -1);
}
