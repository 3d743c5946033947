// The administration page's records: what reaches the page and what goes to
// the server from its forms.
#include "console/admin_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Fixes group 3, phone "555" and online so that tests vary only id, name and password. strcpy
// needs both strings to fit the record's arrays.
tagUserRecord UserRecord(int32_t id, const char* name, const char* passwd) {
  tagUserRecord user{};
  user.id = id;
  user.groupid = 3;
  std::strcpy(user.name, name);
  std::strcpy(user.passwd, passwd);
  std::strcpy(user.tel, "555");
  user.online = 1;
  return user;
}

// The password must appear neither as a key nor anywhere in the dumped text, so a renamed key
// would still be caught.
TEST(AdminRecords, UserJsonNeverCarriesThePassword) {
  const nlohmann::json user = UserJson(UserRecord(42, "alice", "s3cret-pw"));
  EXPECT_EQ(user["id"], 42);
  EXPECT_EQ(user["name"], "alice");
  EXPECT_EQ(user["group"], 3);
  EXPECT_EQ(user["online"], true);
  EXPECT_EQ(user.dump().find("s3cret-pw"), std::string::npos) << user.dump();
  EXPECT_FALSE(user.contains("passwd") || user.contains("password"));
}

TEST(AdminRecords, UserFormRefusals) {
  struct Case {
    const char* what;
    UserForm form;
    bool new_account;
    std::string refusal;
  };
  // A valid base form: id 1000, group 0, a name, a password and no devices. with() copies it and
  // changes one field, so each refusal is tied to that field.
  const UserForm ok{1000, 0, "bob", "pw", {}};
  auto with = [&ok](auto change) {
    UserForm form = ok;
    change(form);
    return form;
  };
  // An empty refusal means accepted; the others are text keys. Ids 0, 9999, negatives and values
  // past 32 bits are reserved. An empty or 32-character name is refused. A password is required
  // only for a new account, and 20 characters are too many. Eleven devices are refused.
  const Case cases[] = {
      {"a new account", ok, true, ""},
      {"the consoles' own id", with([](UserForm& f) { f.id = 9999; }), true, "UTF8_ADM_ID_RESERVED"},
      {"id 0", with([](UserForm& f) { f.id = 0; }), true, "UTF8_ADM_ID_RESERVED"},
      {"a negative id", with([](UserForm& f) { f.id = -4; }), false, "UTF8_ADM_ID_RESERVED"},
      {"an id past 32 bits", with([](UserForm& f) { f.id = int64_t(1) << 32; }), true,
       "UTF8_ADM_ID_RESERVED"},
      {"no name", with([](UserForm& f) { f.name.clear(); }), true, "UTF8_ADM_NAME_INVALID"},
      {"a 32-character name", with([](UserForm& f) { f.name.assign(32, 'n'); }), true,
       "UTF8_ADM_NAME_INVALID"},
      {"a new account without password", with([](UserForm& f) { f.password.clear(); }), true,
       "UTF8_ADM_PASSWORD_NEEDED"},
      {"a change that keeps the password", with([](UserForm& f) { f.password.clear(); }), false, ""},
      {"a 20-character password", with([](UserForm& f) { f.password.assign(20, 'p'); }), true,
       "UTF8_ADM_PASSWORD_TOO_LONG"},
      {"eleven devices", with([](UserForm& f) { f.devices.assign(11, "x"); }), true,
       "UTF8_ADM_DEVICE_INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(UserFormRefusal(c.form, c.new_account), c.refusal) << c.what;
}

// The body is a raw tagUserRecord followed by 8 bytes per device code, so two devices give
// sizeof(tagUserRecord) + 16. DeviceTexts turns that tail back into the texts.
TEST(AdminRecords, UserWriteKeepsTheStoredPasswordWhenTheFormHasNone) {
  const SettingsTextCodec codec;
  const uint64_t pc = 0x1122334455667788ull, phone = 0x0102030405060708ull;
  UserForm form{1000, 7, "bob", "", {codec.MachineCodeToText(pc), codec.MachineCodeToText(phone)}};
  auto record = [](const std::vector<uint8_t>& body) {
    tagUserRecord user;
    std::memcpy(&user, body.data(), sizeof user);
    return user;
  };
  // An empty form password makes the body carry the stored password that is passed in, so an edit
  // that does not retype it keeps the old one.
  std::optional<std::vector<uint8_t>> kept = UserWriteBody(form, "stored-pw", codec);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), sizeof(tagUserRecord) + 16);
  EXPECT_STREQ(record(*kept).passwd, "stored-pw");
  EXPECT_EQ(record(*kept).id, 1000);
  EXPECT_EQ(record(*kept).groupid, 7);
  EXPECT_STREQ(record(*kept).name, "bob");
  EXPECT_EQ(DeviceTexts(std::span(*kept).subspan(sizeof(tagUserRecord)), codec), form.devices);

  form.password = "new-pw";
  std::optional<std::vector<uint8_t>> changed = UserWriteBody(form, "stored-pw", codec);
  ASSERT_TRUE(changed);
  EXPECT_STREQ(record(*changed).passwd, "new-pw");

  // One device text that is not a machine code makes the whole body fail instead of sending a
  // shorter list.
  form.devices.push_back("not a machine code");
  EXPECT_FALSE(UserWriteBody(form, "stored-pw", codec));
}

TEST(AdminRecords, TrackingSettingsChangeOnlyWhatThePageSets) {
  tagStaSettings read{};
  read.id = 5;
  read.llgetday = 2;
  read.llline = 0xFF00FF;
  read.llcircle = 9;
  read.lllinealpha = 128;
  read.llshownick = 1;
  read.newest = 1700000000;
  read.oldest = 1600000000;
  read.count = 77;
  // The page's showflag, interval and saveday replace those fields of the record read from the
  // server; id and the display fields are copied, and newest, oldest and count go out as zero.
  const tagStaSettings written = StaSettingsOf({{"showflag", true}, {"interval", 15}, {"saveday", 30}}, read);
  EXPECT_EQ(written.id, 5);
  EXPECT_EQ(written.llshowflag, 1);
  EXPECT_EQ(written.llgetinterval, 15);
  EXPECT_EQ(written.llsaveday, 30);
  // The console's display settings stay as stored; the statistics are the server's.
  EXPECT_EQ(written.llgetday, 2);
  EXPECT_EQ(written.llline, 0xFF00FFu);
  EXPECT_EQ(written.llcircle, 9u);
  EXPECT_EQ(written.lllinealpha, 128);
  EXPECT_EQ(written.llshownick, 1);
  EXPECT_EQ(written.newest, 0u);
  EXPECT_EQ(written.oldest, 0u);
  EXPECT_EQ(written.count, 0);
}

// ServerMessageJson reads a tagFndMsgHead followed by text_length bytes of text; here the body is
// the head plus "hello", with length 5.
TEST(AdminRecords, ServerMessagesAreReadWithinTheirBody) {
  tagFndMsgHead head{};
  head.msgid = 12;
  head.other = 1001;
  head.time = 1700000000;
  head.text_length = 5;
  std::vector<uint8_t> body(sizeof head);
  std::memcpy(body.data(), &head, sizeof head);
  for (char c : std::string("hello")) body.push_back(uint8_t(c));
  std::optional<nlohmann::json> message = ServerMessageJson(body);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["text"], "hello");
  EXPECT_EQ((*message)["sender"], 1001);
  EXPECT_EQ((*message)["read"], false);
  // A text length past the body, a negative one, or a short head: no message.
  body.pop_back();
  EXPECT_FALSE(ServerMessageJson(body));
  head.text_length = -1;
  std::memcpy(body.data(), &head, sizeof head);
  EXPECT_FALSE(ServerMessageJson(body));
  // A span one byte shorter than the head cannot hold it at all.
  EXPECT_FALSE(ServerMessageJson(std::span(body).first(sizeof head - 1)));
}

}  // namespace
