// Who may do what, against a real server process and the private MariaDB
// instance: a user login that fails leaves the connection not logged in, and
// the user and group lists need a user login.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings_codec.h"
#include "mapdata/tile_store_key.h"
#include "mapdata/tile_store_writer.h"
#include "protocol/command_codes.h"
#include "session_client.h"
#include "test_database.h"
#include "tests/foundation/wait_until.h"

namespace {

constexpr uint64_t kPc = 0x31;

class AccessTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    id_ = 300000 + (getpid() % 50000) * 10;
    std::string maps = server_.dir() + "/maps";
    TileStoreWriter writer(maps, 101, MakeTileStoreKey(kDefaultTileStoreKey), 4096);
    std::string error;
    ASSERT_TRUE(writer.Put(1, 1, 1, "tile", 4, 1700000000, &error)) << error;
    ASSERT_TRUE(writer.Finish(&error)) << error;
    // Anonymous logins are off: only a user login could open the map service.
    server_.AddSettings("\"MapServiceFlag\": 1, \"MapServiceAuthFlag\": 2, \"MapServicePath\": \"" + maps +
                        "\", \"UserServiceFlag\": 1, \"MysqlHost\": \"" + config_.host +
                        "\", \"MysqlUser\": \"" + config_.user + "\", \"MysqlPwd\": \"" +
                        SettingsTextCodec().Encode(config_.password) + "\"");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    std::string add = "echo right | " + std::string(KMAP_BINARY) + " user add access" + std::to_string(id_) +
                      " --id " + std::to_string(id_) + " --device 0x31 --settings " + server_.dir() +
                      "/settings.json";
    ASSERT_EQ(std::system(add.c_str()), 0);
    ASSERT_TRUE(admin_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(LogIn(admin_, Admin()).result, 112);
    WaitForDatabase();
  }
  void TearDown() override { db_.Query("delete from user where id=" + std::to_string(id_)); }

  // User logins are refused with -2 until the database threads are up.
  void WaitForDatabase() {
    const bool up = WaitUntil(
        [&] {
          KmClient probe;
          return Login(probe, "wrong") == -3;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    if (!up) FAIL() << "the database side did not come up: " << server_.RunLog();
  }

  int32_t Login(KmClient& client, const std::string& password) {
    EXPECT_TRUE(client.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = "access" + std::to_string(id_);
    request.password = password;
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.user_id = id_;
    return LogIn(client, request).result;
  }

  // Nothing comes back for any of the requests a logged-in client may make.
  static void ExpectNothingServed(KmClient& client) {
    std::vector<uint8_t> tile = MakeTileRequest(1, 1, 1, 101);
    std::vector<uint8_t> elevation = MakeElevationTileRequest(1, 1, 1, 0);
    std::vector<uint8_t> sources = MakeMapSourceRequest({101});
    ASSERT_TRUE(client.Send(CMD_GET_TILE, 0, tile.data(), tile.size()));
    ASSERT_TRUE(client.Send(CMD_GET_ELEVATION_TILE, 0, elevation.data(), elevation.size()));
    ASSERT_TRUE(client.Send(CMD_GET_MAP_SOURCES, 0, sources.data(), sources.size()));
    ASSERT_TRUE(client.Send(CMD_USER_LIST, 0));
    ASSERT_TRUE(client.Send(CMD_GROUP_LIST, 0));
    ASSERT_TRUE(client.Send(CMD_GET_TIME, 0));
    auto next = client.Receive();  // the time query is answered, and only it
    ASSERT_TRUE(next);
    EXPECT_EQ(next->head.nCmd, CMD_GET_TIME_REPLY);
    EXPECT_FALSE(client.Receive(300));
  }

  int id_ = 0;
  ServerProcess server_;
  KmClient admin_;
};

TEST_F(AccessTest, FailedUserLoginIsServedNothingAndHearsNoPresence) {
  KmClient failed;
  ASSERT_EQ(Login(failed, "wrong"), -3);
  ExpectNothingServed(failed);

  KmClient user;  // a user who does log in is announced to consoles, not to the failed connection
  ASSERT_EQ(Login(user, "right"), 1);
  ASSERT_TRUE(admin_.ReceiveCmd(CMD_PRESENCE));
  EXPECT_FALSE(failed.ReceiveCmd(CMD_PRESENCE, 500));
  // The logged-in user is served.
  ASSERT_TRUE(user.Send(CMD_USER_LIST, 0));
  EXPECT_TRUE(user.ReceiveCmd(CMD_USER_LIST_REPLY));
  std::vector<uint8_t> tile = MakeTileRequest(1, 1, 1, 101);
  ASSERT_TRUE(user.Send(CMD_GET_TILE, 0, tile.data(), tile.size()));
  EXPECT_TRUE(user.ReceiveCmd(CMD_GET_TILE_REPLY));
}

TEST_F(AccessTest, ListsBeforeLoginAreUnsupported) {
  KmClient stranger;  // has read nothing but the key challenge
  ASSERT_TRUE(stranger.Connect("127.0.0.1", server_.port()));
  size_t from = server_.DiagLog().size();
  ExpectNothingServed(stranger);
  EXPECT_TRUE(server_.WaitForDiagLine("CConnection::DealCmd,unsupport cmd,nCmd=721,127.0.0.1,", 3000, from));
  EXPECT_TRUE(server_.WaitForDiagLine("CConnection::DealCmd,unsupport cmd,nCmd=449,127.0.0.1,", 3000, from));
}

TEST(AccessWithoutDatabase, FailedUserLoginIsServedNothing) {
  ServerProcess server;
  server.AddSettings(
      "\"MapServiceFlag\": 1, \"MapServicePath\": \"/nonexistent-maps\", \"MapServiceAuthFlag\": 2, "
      "\"UserServiceFlag\": 1");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  KmClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port()));
  LoginRequest request;
  request.name = "nobody";
  request.password = "pw";
  ASSERT_EQ(LogIn(client, request).result, -2);
  std::vector<uint8_t> tile = MakeTileRequest(1, 1, 1, 101);
  ASSERT_TRUE(client.Send(CMD_GET_TILE, 0, tile.data(), tile.size()));
  ASSERT_TRUE(client.Send(CMD_GET_TIME, 0));
  auto next = client.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->head.nCmd, CMD_GET_TIME_REPLY);
}

}  // namespace
