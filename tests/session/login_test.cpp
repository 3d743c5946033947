// Login outcomes against a real server process: result codes, reply bodies
// and run-log lines.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/settings_codec.h"
#include "config/settings_store.h"
#include "protocol/command_codes.h"
#include "protocol/server_state.h"
#include "session_client.h"
#include "tests/foundation/wait_until.h"

namespace {

// Makes a JSON string from text with no escaping, so it is used only for digests and plain words.
std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

struct AdminCase {
  const char* what;
  std::string settings;  // extra settings members
  const char* source;    // client address
  std::string password;
  int32_t result;
  // Compared only when result is 112.
  int readonly_level;   // for result 112
  const char* run_log;  // expected fragment
};

TEST(AdminLogin, Outcomes) {
  // Quoted digests, ready to paste into the JSON settings members.
  const std::string secret = Quoted(DigestPassword("secret")), ro = Quoted(DigestPassword("ro"));
  SettingsTextCodec codec;
  const std::string code_line = "pc|0.0.0.0|" + codec.MachineCodeToText(0x1234) + "\\n";
  // Results as the server gives them: 112 success, 0 password refused, -1 address refused.
  const AdminCase cases[] = {
      {"the digest of an empty password is no password", "\"LoginPwd\": " + Quoted(DigestPassword("")),
       "127.0.0.1", "", 0, 0, "ip=127.0.0.1], invalid password"},
      {"right password", "\"LoginPwd\": " + secret, "127.0.0.1", "secret", 112, 0, "ip=127.0.0.1 ]"},
      {"wrong password", "\"LoginPwd\": " + secret, "127.0.0.1", "nope", 0, 0, "], invalid password"},
      {"read-only without real-time", "\"LoginPwd\": " + secret + ", \"LoginReadonlyPwd\": " + ro,
       "127.0.0.1", "ro", 112, 2, "ip=127.0.0.1 Readonly]"},
      {"read-only with real-time",
       "\"LoginPwd\": " + secret + ", \"LoginReadonlyPwd\": " + ro + ", \"AllowRealtimeCommand\": 1",
       "127.0.0.1", "ro", 112, 1, "Readonly]"},
      {"read-only password equal to the full one",
       "\"LoginPwd\": " + secret + ", \"LoginReadonlyPwd\": " + secret, "127.0.0.1", "secret", 112, 0,
       "ip=127.0.0.1 ]"},
      {"remote console, remote management off", "", "127.0.0.2", "", -1, 0, "], MAC or IP is invalid"},
      {"remote console, no password set", "\"RemoteAllow\": 1, \"LoginPwd\": \"\"", "127.0.0.2", "", 0, 0,
       "ip=127.0.0.2], invalid password"},
      {"remote console, no list restriction", "\"RemoteAllow\": 1, \"LoginPwd\": " + secret, "127.0.0.2",
       "secret", 112, 0, "ip=127.0.0.2 ]"},
      {"remote console, empty list", "\"RemoteAllow\": 1, \"AllowListOnly\": 1", "127.0.0.2", "", -1, 0,
       "MAC or IP is invalid"},
      {"remote console, address listed",
       "\"RemoteAllow\": 1, \"AllowListOnly\": 1, \"RemoteAllowList\": \"office|127.0.0.2|\\r\\n\", "
       "\"LoginPwd\": " +
           secret,
       "127.0.0.2", "secret", 112, 0, "success"},
      {"remote console, other address listed",
       "\"RemoteAllow\": 1, \"AllowListOnly\": 1, \"RemoteAllowList\": \"office|10.0.0.1|\\r\\n\"",
       "127.0.0.2", "", -1, 0, "MAC or IP is invalid"},
      {"remote console, machine code listed",
       "\"RemoteAllow\": 1, \"AllowListOnly\": 1, \"RemoteAllowList\": \"" + code_line +
           "\", \"LoginPwd\": " + secret,
       "127.0.0.2", "secret", 112, 0, "success"},
  };
  // A new server per case, so settings and the run log hold only that case.
  for (const AdminCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    if (!c.settings.empty()) server.AddSettings(c.settings);
    ASSERT_TRUE(server.Start()) << server.Stderr();
    KmClient client;
    client.SetSourceAddress(c.source);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    LoginOutcome outcome = LogIn(client, Admin(c.password));
    ASSERT_TRUE(outcome.replied);
    EXPECT_EQ(outcome.result, c.result);
    // The administrator reply body is 128 bytes whatever the outcome; on refusal every byte is
    // zero.
    ASSERT_EQ(outcome.body.size(), 128u);
    if (c.result == 112) {
      int64_t my_id;
      // On success the first 8 bytes hold the id 9999, a name string starts at byte 8, and byte 83
      // holds the read-only level.
      std::memcpy(&my_id, outcome.body.data(), 8);
      EXPECT_EQ(my_id, 9999);
      EXPECT_STREQ(reinterpret_cast<const char*>(&outcome.body[8]), "Administrator");
      EXPECT_EQ(outcome.body[83], c.readonly_level);
    } else {
      EXPECT_EQ(outcome.body, std::vector<uint8_t>(128, 0));
    }
    EXPECT_NE(server.RunLog().find(c.run_log), std::string::npos) << server.RunLog();
    // The connection stays open after a refusal: a time query is still answered.
    ASSERT_TRUE(client.Send(CMD_GET_TIME, 0));
    EXPECT_TRUE(client.ReceiveCmd(CMD_GET_TIME_REPLY));
  }
}

// Reads the whole file as bytes, so the test can check the trailing newline itself.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Console logins from 127.0.0.1 with the given passwords; their results.
std::vector<int32_t> LoopbackAdminResults(const ServerProcess& server,
                                          const std::vector<std::string>& passwords) {
  // Each password gets its own connection, so one refusal has no effect on the next; results keep
  // the order of passwords.
  std::vector<int32_t> results;
  for (const std::string& password : passwords) {
    KmClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", server.port()));
    results.push_back(LogIn(client, Admin(password)).result);
  }
  return results;
}

// A start without an administrator password makes one: in a file of its
// own (0600, never through a symbolic link), its digest in the settings, the
// file's path on stderr and in the run log, the password itself nowhere.
// Until then no proof at all lets a console on this machine in.
TEST(AdminLogin, AStartWithoutAPasswordMakesOne) {
  ServerProcess server;
  // An empty administrator password makes the start generate one.
  server.SetAdminPassword("");
  // A link left at the file's place is replaced, not followed.
  const std::string elsewhere = server.dir() + "/elsewhere";
  // A symbolic link pointing at a path that does not exist; afterwards lstat sees a regular file
  // and the target was never created.
  ASSERT_EQ(symlink(elsewhere.c_str(), server.AdminPasswordFile().c_str()), 0);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  struct stat st;
  ASSERT_EQ(lstat(server.AdminPasswordFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  std::string password = ReadAll(server.AdminPasswordFile());
  ASSERT_FALSE(password.empty());
  ASSERT_EQ(password.back(), '\n');
  password.pop_back();
  // The file holds the password and a newline; the password must be at least 16 characters.
  EXPECT_GE(password.size(), 16u);
  EXPECT_EQ(SettingsStore(server.dir() + "/settings.json").GetString("LoginPwd"), DigestPassword(password));
  const std::string path = "[" + server.AdminPasswordFile() + "]";
  EXPECT_NE(server.Stderr().find(path), std::string::npos) << server.Stderr();
  EXPECT_NE(server.RunLog().find(path), std::string::npos) << server.RunLog();

  // An empty proof, a guess and the usual test password are all refused; only the generated one
  // gives 112.
  EXPECT_EQ(LoopbackAdminResults(server, {"", "whatever", kTestAdminPassword, password}),
            (std::vector<int32_t>{0, 0, 0, 112}));
  // The logs are searched after Stop, so the search covers the whole run.
  server.Stop();
  EXPECT_EQ(server.RunLog().find(password), std::string::npos) << "the run log holds the password";
  EXPECT_EQ(server.Stderr().find(password), std::string::npos) << "stderr holds the password";
  EXPECT_EQ(server.DiagLog().find(password), std::string::npos) << "the diagnostic log holds the password";

  // A start with a password set writes no file.
  ServerProcess with_password;
  ASSERT_TRUE(with_password.Start()) << with_password.Stderr();
  with_password.Stop();
  EXPECT_FALSE(std::filesystem::exists(with_password.AdminPasswordFile()));
  // With a password set, neither the file nor any run-log line about the administrator password
  // appears.
  EXPECT_EQ(with_password.RunLog().find("administrator password"), std::string::npos)
      << with_password.RunLog();
}

// When no password can be made, no console gets in, from 127.0.0.1 neither,
// and the start says why.
TEST(AdminLogin, NoPasswordNoAdministrator) {
  ServerProcess server;
  server.SetAdminPassword("");
  // A file where the password's folder would have to be.
  server.AddSettings("\"AdminPasswordFile\": \"" + server.dir() + "/settings.json/admin-password\"");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const std::string notice = "The administrator password is not set and none could be made";
  EXPECT_NE(server.Stderr().find(notice), std::string::npos) << server.Stderr();
  EXPECT_NE(server.RunLog().find(notice), std::string::npos) << server.RunLog();
  // Both attempts get 0, the loopback console included.
  EXPECT_EQ(LoopbackAdminResults(server, {"", "whatever"}), (std::vector<int32_t>{0, 0}));
  EXPECT_NE(server.RunLog().find("ip=127.0.0.1], administrator password is not set"), std::string::npos)
      << server.RunLog();
}

struct ClientCase {
  const char* what;
  std::string settings;
  LoginRequest request;
  int32_t result;
  const char* run_log;  // null: nothing expected
};

// Client logins reply with an empty body and, on success, a state block.
TEST(ClientLogin, AnonymousAndUserOutcomes) {
  SettingsTextCodec codec;
  // One listed machine, 0x77: Anonymous("", 0x55) is refused with -7 and Anonymous("", 0x77) gets
  // in.
  const std::string list = "\"MapServiceAllowMacList\": \"pc|" + codec.MachineCodeToText(0x77) + "\\n\"";
  LoginRequest user;
  user.name = "alice";
  user.password = "pw";
  // Results: 0 success, -1 anonymous off, -7 machine not listed, -8 wrong anonymous password, -2
  // for both user cases, told apart only by the run-log line.
  const ClientCase cases[] = {
      {"anonymous allowed", "", Anonymous(), 0, nullptr},
      {"anonymous switched off", "\"MapServiceAuthFlag\": 2", Anonymous(), -1,
       "Anonymous fail to login,error[id="},
      {"machine not listed", "\"MapServiceAnonymousAllowListOnly\": 1, " + list, Anonymous("", 0x55), -7,
       "], this machine is not permited to login "},
      {"machine listed", "\"MapServiceAnonymousAllowListOnly\": 1, " + list, Anonymous("", 0x77), 0, nullptr},
      {"wrong anonymous password", "\"MapServiceAnonymousPwd\": \"pw\"", Anonymous("bad"), -8,
       "], wrong password"},
      {"right anonymous password", "\"MapServiceAnonymousPwd\": \"pw\"", Anonymous("pw"), 0, nullptr},
      {"user logins off", "", user, -2, "[alice] fail to login,error[id="},
      {"user login without a database", "\"UserServiceFlag\": 1", user, -2,
       "], Database Service has not started "},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    if (!c.settings.empty()) server.AddSettings(c.settings);
    ASSERT_TRUE(server.Start()) << server.Stderr();
    KmClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    LoginOutcome outcome = LogIn(client, c.request);
    ASSERT_TRUE(outcome.replied);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_TRUE(outcome.body.empty());
    if (c.run_log) {
      EXPECT_NE(server.RunLog().find(c.run_log), std::string::npos) << server.RunLog();
    }
    // Only a successful login is followed by the state block, and its size is kClientStateSize.
    if (c.result == 0) {
      auto state = client.ReceiveCmd(CMD_SERVER_STATE);
      ASSERT_TRUE(state);
      EXPECT_EQ(state->body.size(), kClientStateSize);
    }
  }
}

TEST(AdminLogin, AllowListChangesTakeEffectWhileRunning) {
  ServerProcess server;
  server.AddSettings("\"RemoteAllow\": 1, \"AllowListOnly\": 1, \"LoginPwd\": " +
                     Quoted(DigestPassword("pw")));
  ASSERT_TRUE(server.Start()) << server.Stderr();
  auto remote_login = [&] {
    KmClient client;
    client.SetSourceAddress("127.0.0.2");
    EXPECT_TRUE(client.Connect("127.0.0.1", server.port()));
    return LogIn(client, Admin("pw")).result;
  };
  // The list starts empty with list-only on, so the remote console is refused.
  EXPECT_EQ(remote_login(), -1);
  // What the console (or `config set RemoteAllowList`) does: the list, then the flag.
  SettingsStore store(server.dir() + "/settings.json");
  // The list is written before the change flag, so the server reloads only after the new list is
  // in place.
  ASSERT_TRUE(store.WriteString("RemoteAllowList", "office|127.0.0.2|\r\n"));
  ASSERT_TRUE(store.WriteInt("RemoteAllowListChange", 1));
  EXPECT_TRUE(WaitUntil([&] { return remote_login() == 112; }, std::chrono::seconds(3),
                        std::chrono::milliseconds(100)));
  // The server clears the change flag once it has reloaded; the default 7 makes a missing key fail
  // the check.
  EXPECT_EQ(store.GetInt("RemoteAllowListChange", 7), 0);
}

TEST(ClientLogin, RecordSizeLimits) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  // The ends of the accepted range, 72 and 172 bytes, both succeed.
  for (size_t size : {size_t(72), size_t(172)}) {
    KmClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    LoginRequest request = Anonymous();
    request.body_size = size;
    EXPECT_EQ(LogIn(client, request).result, 0) << size;
  }
  for (size_t size : {size_t(71), size_t(173)}) {
    KmClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
    LoginRequest request = Anonymous();
    request.body_size = size;
    // The body is built and sent by hand, because for these sizes no reply comes: the server
    // closes the connection.
    std::vector<uint8_t> body = MakeLoginBody(request, client.Key());
    ASSERT_TRUE(client.Send(CMD_LOGIN, 0, body.data(), body.size()));
    EXPECT_TRUE(client.WaitClosed()) << size;
    // The diagnostic line compares the size sent with 72 for both rejected sizes.
    EXPECT_TRUE(server.WaitForDiagLine("KsConnect::DealCmd,pmh->nMsgLen!=sizeof(tagLogin)," +
                                       std::to_string(size) + "!=72"));
  }
}

TEST(ClientLogin, StateBlockListsOnlyEnabledMaps) {
  ServerProcess server;
  std::string maps = server.dir() + "/maps";
  // Map 100 exists on disk but is not in MapServiceMapSelect, so only 101 and 103 can appear.
  for (const char* dir : {"100", "101", "103"}) std::filesystem::create_directories(maps + "/" + dir);
  server.AddSettings("\"MapServicePath\": \"" + maps +
                     "\", \"MapServiceShareFlag\": 1, \"MapServiceMapSelect\": \"101 0,103 5\"");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  ASSERT_EQ(LogIn(client, Anonymous()).result, 0);
  auto state = client.ReceiveCmd(CMD_SERVER_STATE);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->body.size(), kClientStateSize);
  int32_t count, first, second;
  // Fields are read at their offsets in tagServerState; entries in the map table are
  // kMapTableEntrySize apart, each starting with its 4-byte map number.
  std::memcpy(&count, &state->body[offsetof(tagServerState, nMapCount)], 4);
  const size_t table = offsetof(tagServerState, mapTable);
  std::memcpy(&first, &state->body[table], 4);
  std::memcpy(&second, &state->body[table + kMapTableEntrySize], 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(first, 101);
  EXPECT_EQ(second, 103);
  // With default settings the state block reports anonymous logins as on.
  EXPECT_EQ(state->body[offsetof(tagServerState, bAnonymousOn)], 1);
}

}  // namespace
