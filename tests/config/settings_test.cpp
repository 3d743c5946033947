/*
 * Tests the settings store that keeps values in a JSON file, the password digest, the text codec
 * for secrets and machine codes, the parsers for the remote-allow and map-client lists, and the
 * loaders that fill settings structs from the store. The SettingsFile fixture gives each test its
 * own path inside a temporary folder named after the process and the test. That path sits under a
 * subfolder that is never created beforehand, and the folder is removed after each test. The store
 * tests check that unchanged values cause no write, that a file which does not parse is left
 * untouched, and that two processes writing at once lose no key.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/login_settings.h"
#include "config/service_settings.h"
#include "config/settings_codec.h"
#include "config/settings_store.h"

namespace fs = std::filesystem;

namespace {

class SettingsFile : public ::testing::Test {
 protected:
  // Joining the pid and the test name keeps parallel processes and successive tests apart, and
  // remove_all clears anything left by an earlier run with the same pid.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kmap_settings_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The "sub" folder does not exist yet, so the store's first successful write must create its
    // own parent folders.
    path_ = (dir_ / "sub" / "settings.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(SettingsFile, IntAndTextSemantics) {
  SettingsStore store(path_);
  EXPECT_EQ(store.GetInt("ListenPort", 1616), 1616);  // no file yet
  EXPECT_EQ(store.GetString("LogPath"), "");
  EXPECT_TRUE(store.WriteInt("RemoteAllow", 0));  // equal to the absent value: no write at all
  EXPECT_FALSE(fs::exists(path_));

  EXPECT_TRUE(store.WriteInt("ListenPort", 2000));
  EXPECT_TRUE(store.WriteString("LogPath", "/var/tmp/日志.log"));
  EXPECT_EQ(store.GetInt("ListenPort", 1616), 2000);
  EXPECT_EQ(store.GetString("LogPath"), "/var/tmp/日志.log");
  EXPECT_EQ(store.GetInt("LogPath", 7), 7);  // a text read as integer gives the default

  // Rewriting an equal value must keep the modification time, which shows the store compares
  // before writing instead of rewriting the file each time.
  auto before = fs::last_write_time(path_);
  EXPECT_TRUE(store.WriteInt("ListenPort", 2000));
  EXPECT_EQ(fs::last_write_time(path_), before);

  EXPECT_TRUE(store.WriteString("LogPath", nullptr));  // null deletes
  EXPECT_FALSE(store.Has("LogPath"));
  EXPECT_FALSE(store.WriteString("LogPath", "bad \xFF utf-8"));  // refused, not stored altered
  EXPECT_FALSE(store.Has("LogPath"));
  // Negative integers round-trip: -100 is written and read back with default 0, and -100 comes
  // out.
  EXPECT_TRUE(store.WriteInt("RunError", -100));
  EXPECT_EQ(store.GetInt("RunError", 0), -100);
}

// When the file exists but cannot be parsed, reads fall back to defaults and writes return false,
// and the file keeps its exact bytes.
TEST_F(SettingsFile, DamagedFileIsNeverReplaced) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "{ not json";
  SettingsStore store(path_);
  EXPECT_EQ(store.GetInt("ListenPort", 1616), 1616);
  EXPECT_FALSE(store.WriteInt("ListenPort", 1));
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{ not json");
}

// Each forked child writes 150 distinct keys, k0_0 to k0_149 or k1_0 to k1_149, with value i + 1,
// so a read of 0 can only mean a lost write. The parent then reads all 300 keys through a fresh
// store; if one process's update overwrote the other's, this check fails.
TEST_F(SettingsFile, TwoWriterProcessesLoseNothing) {
  constexpr int kWrites = 150;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    // If fork fails, the ASSERT stops the test in the parent.
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      SettingsStore store(path_);
      bool ok = true;
      for (int i = 0; i < kWrites; ++i)
        ok &= store.WriteInt(("k" + std::to_string(c) + "_" + std::to_string(i)).c_str(), i + 1);
      // _exit ends the child without returning into the test body, so only the parent reports
      // results and runs TearDown.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed, or that got false from any write, fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  SettingsStore store(path_);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kWrites; ++i)
      ASSERT_EQ(store.GetInt(("k" + std::to_string(c) + "_" + std::to_string(i)).c_str(), 0), i + 1)
          << c << " " << i;
}

// DigestPassword gives 16 upper-case hex characters. Input already in that form passes through
// unchanged, while the same text in lower case is digested like any password. The C-string and
// std::string forms of the call must agree.
TEST(PasswordDigest, DigestsUnlessAlreadyADigest) {
  EXPECT_EQ(DigestPassword(""), "D43B25F7259E1B04");  // MD5("") first 8 bytes
  EXPECT_EQ(DigestPassword("abc"), "90E801F65CC603F9");
  EXPECT_EQ(DigestPassword("90E801F65CC603F9"), "90E801F65CC603F9");
  EXPECT_EQ(DigestPassword("90ed2ecb2eff2718"), DigestPassword(std::string("90ed2ecb2eff2718")));
  EXPECT_NE(DigestPassword("90ed2ecb2eff2718"), "90ed2ecb2eff2718");  // lower case is a plain password
}

// Encoding the 6-byte "secret" gives 8 characters, " - ", then 4 more. Decode inverts this and
// rejects text not in that form. A codec built with another phrase encodes the same input
// differently.
TEST(SettingsTextCodec, RoundTripsAndPrintsGroups) {
  SettingsTextCodec codec;
  std::string encoded = codec.Encode("secret");
  EXPECT_EQ(encoded.size(), 8u + 3 + 4);  // "XXXXXXXX - XXXX"
  EXPECT_EQ(encoded.substr(8, 3), " - ");
  auto decoded = codec.Decode(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), "secret");
  EXPECT_FALSE(codec.Decode("zz"));
  SettingsTextCodec other("another phrase");
  EXPECT_NE(other.Encode("secret"), encoded);
}

TEST(MachineCodeText, RoundTripsAndToleratesForms) {
  SettingsTextCodec codec;
  // The cases 1 and all-ones check that both leading-zero padding and the top bit survive the
  // 19-character form.
  for (uint64_t code : {1ull, 0x123456789ABCDEFull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}) {
    std::string text = codec.MachineCodeToText(code);
    ASSERT_EQ(text.size(), 19u);
    EXPECT_EQ(text.substr(8, 3), " - ");
    EXPECT_EQ(codec.TextToMachineCode(text), code);
    // Groups joined by a bare "-" (17 characters) or by nothing (16 characters) must parse to the
    // same code as the spaced form.
    std::string tight = text.substr(0, 8) + "-" + text.substr(11);
    EXPECT_EQ(codec.TextToMachineCode(tight), code);
    std::string bare = text.substr(0, 8) + text.substr(11);
    EXPECT_EQ(codec.TextToMachineCode(bare), code);
  }
  EXPECT_EQ(codec.TextToMachineCode("0123456 - 89ABCDEF"), 0u);  // 15 digits
  EXPECT_EQ(codec.TextToMachineCode(""), 0u);
  std::string lower = codec.MachineCodeToText(0xABCDEF12345678ull);
  for (char& c : lower) c = char(tolower(c));
  // The lower-case check runs only when lowering changed the text, since text without letters
  // would read the same either way.
  if (lower != codec.MachineCodeToText(0xABCDEF12345678ull)) {
    EXPECT_EQ(codec.TextToMachineCode(lower), 0u);  // lower case is not read as the same code
  }
}

// ParseRemoteAllowList reads "name|address|code" lines. It drops lines without two bars and lines
// where address and code are both zero. Of the seven lines here, five remain, in order: office,
// addronly, codeonly, short and the long name.
TEST(RemoteAllowList, ParsingRulesAndLimits) {
  SettingsTextCodec codec;
  std::string code = codec.MachineCodeToText(0x42);
  std::string text = "office|192.168.1.10|" + code + "\r\n" + "nobars line\r\n" +
                     "zero|0.0.0.0|\r\n" +       // neither address nor code: dropped
                     "addronly|10.0.0.1|\r\n" +  // address alone enters with code 0
                     "codeonly|0.0.0.0|" + code + "\r\n" + "short|10.1|" +
                     "\r\n" +                                    // missing parts count as 0
                     std::string(40, 'n') + "|1.2.3.4|x|y\r\n";  // long name cut; extra '|' stays in field 3
  auto entries = ParseRemoteAllowList(text, codec);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_STREQ(entries[0].name, "office");
  EXPECT_EQ(entries[0].address, 0xC0A8010Au);
  EXPECT_EQ(entries[0].machine_code, 0x42u);
  EXPECT_STREQ(entries[1].name, "addronly");
  EXPECT_EQ(entries[1].machine_code, 0u);
  EXPECT_EQ(entries[2].address, 0u);
  EXPECT_EQ(entries[3].address, 0x0A010000u);
  // The 40-character name is cut to 31 characters.
  EXPECT_EQ(strlen(entries[4].name), 31u);

  std::string many;
  // Of 40 valid lines only 32 are kept; limited[31] being "m31" shows the cut keeps input order
  // and drops the tail.
  for (int i = 0; i < 40; ++i) many += "m" + std::to_string(i) + "|10.0.0." + std::to_string(i + 1) + "|\n";
  auto limited = ParseRemoteAllowList(many, codec);
  ASSERT_EQ(limited.size(), 32u);
  EXPECT_STREQ(limited[31].name, "m31");

  // Written form reads back to the same entries.
  auto again = ParseRemoteAllowList(FormatRemoteAllowList(entries, codec), codec);
  ASSERT_EQ(again.size(), entries.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_STREQ(again[i].name, entries[i].name);
    EXPECT_EQ(again[i].address, entries[i].address);
    EXPECT_EQ(again[i].machine_code, entries[i].machine_code);
  }
}

// ParseMapClientList keeps "name|code" lines that carry a code. All 3000 lines here survive, so
// this list is not held to the allow list's 32 entries, while "broken|" and "nobar" are dropped.
TEST(MapClientList, DropsLinesWithoutACode) {
  SettingsTextCodec codec;
  std::string text;
  for (int i = 1; i <= 3000; ++i)
    text += "pc" + std::to_string(i) + "|" + codec.MachineCodeToText(uint64_t(i)) + "\n";
  text += "broken|\nnobar\n";
  auto entries = ParseMapClientList(text, codec);
  ASSERT_EQ(entries.size(), 3000u);
  EXPECT_EQ(entries[2999].machine_code, 3000u);
  EXPECT_STREQ(entries[2999].name, "pc3000");
  EXPECT_EQ(ParseMapClientList(FormatMapClientList(entries, codec), codec).size(), 3000u);
}

TEST_F(SettingsFile, LoadersApplyDefaultsAndStoredForms) {
  SettingsStore store(path_);
  SettingsTextCodec codec;
  store.WriteString("MysqlPwd", codec.Encode(std::string(40, 'p')).c_str());
  store.WriteString("MysqlHost", "db.example:3307");
  store.WriteInt("UserServiceFlag", 1);
  // The key holds "lat,lng". With a single number the loader leaves both preset coordinates as
  // they were instead of setting half a pair.
  store.WriteString("ServiceLoginMapLatlng", "31.5");
  store.WriteInt("MapServiceAuthFlag", 1);

  DatabaseSettings db;
  LoadDatabaseSettings(store, &db);
  EXPECT_EQ(std::string(db.password), std::string(31, 'p'));
  EXPECT_STREQ(db.host, "db.example:3307");
  EXPECT_EQ(db.user_service_on, 1);

  MapServiceSettings map{};
  map.login_map_lat = 1;
  map.login_map_lng = 2;
  LoadMapServiceSettings(store, &map);
  EXPECT_EQ(map.login_map_lat, 1);  // one number only: both stay
  EXPECT_EQ(map.login_map_lng, 2);
  EXPECT_EQ(map.anonymous_on, 1);
  store.WriteString("ServiceLoginMapLatlng", "31.5,121.25");
  // The second load reads the flag again: flag 1 gave anonymous_on 1, and flag 2 gives 0,
  // replacing the value set by the earlier load.
  store.WriteInt("MapServiceAuthFlag", 2);
  LoadMapServiceSettings(store, &map);
  EXPECT_EQ(map.login_map_lat, 31.5);
  EXPECT_EQ(map.login_map_lng, 121.25);
  EXPECT_EQ(map.anonymous_on, 0);  // raising the flag closes anonymous access at once

  // On a store holding none of its keys, the login loader gives port 1616, no allow entries and an
  // empty administrator password.
  LoginSettings login;
  LoadLoginSettings(store, &login);
  EXPECT_EQ(login.listen_port, 1616);
  EXPECT_EQ(login.allow_count, 0);
  EXPECT_STREQ(login.admin_pwd, "");
}

}  // namespace
