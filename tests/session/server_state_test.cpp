/*
 * Checks three protocol pieces by calling them directly: the state block as shown to clients and
 * to administrators, the login record reader given a short buffer, and the command gate table that
 * tests a body's length and the login state before a command is handled.
 */
#include "protocol/server_state.h"

#include <gtest/gtest.h>

#include <cstring>

#include "session/command_gates.h"
#include "protocol/login_record.h"

namespace {

// Builds four 80-byte map entries, each with its number at offset 0 and an enable byte at 72; i %
// 2 enables 101 and 103, which the client view packs to the front, from byte 12 in steps of 80,
// with the count at 2572.
TEST(ServerState, ClientViewDropsDisabledEntriesAndSecrets) {
  tagServerState state{};
  state.nMapCount = 4;
  for (int i = 0; i < 4; ++i) {
    int32_t number = 100 + i;
    std::memcpy(state.mapTable + i * 80, &number, 4);
    state.mapTable[i * 80 + 72] = i % 2;  // 101 and 103 enabled
  }
  std::strcpy(state.szMysqlPwd, "secret");
  std::vector<uint8_t> client = ClientServerState(state);
  ASSERT_EQ(client.size(), 3700u);
  int32_t count, first, second;
  std::memcpy(&count, &client[2572], 4);
  std::memcpy(&first, &client[12], 4);
  std::memcpy(&second, &client[92], 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(first, 101);
  EXPECT_EQ(second, 103);
  EXPECT_EQ(client[12 + 2 * 80], 0);  // the moved-up tail is cleared

  // The administrator view carries the database password at byte 4081, and the read-only flag
  // leaves that field empty.
  std::vector<uint8_t> admin = AdminServerState(state, false), readonly = AdminServerState(state, true);
  EXPECT_STREQ(reinterpret_cast<char*>(&admin[4081]), "secret");
  EXPECT_STREQ(reinterpret_cast<char*>(&readonly[4081]), "");
}

TEST(LoginRecord, ShortRecordReadsMissingBytesAsZero) {
  uint8_t body[72];
  std::memset(body, 'n', sizeof body);  // an unterminated name fills its 32 bytes
  // The 72 bytes end before nUserId, so that field reads as zero instead of 'n' bytes.
  tagLogin login = ReadLogin(body, sizeof body);
  EXPECT_EQ(LoginName(login), std::string(32, 'n'));
  EXPECT_EQ(login.nUserId, 0);
}

TEST(CommandGates, RowsAndLines) {
  const struct {
    uint16_t cmd;
    int32_t length;
    bool logged_in;
    bool passes;
    const char* line;
  } cases[] = {
      {329, 8, true, true, nullptr},
      {329, 7, true, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {329, 8, false, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {263, 33, true, false, "KsConnect::DealCmd,err,CMD_GET_FND_EXT_MSG"},
      {337, 133, true, true, nullptr},
      {337, 132, true, false, "CConnection::DealCmd,err,CMD_SET_OBJ_DATA"},
      {359, 47, true, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA,len=%d"},
      {359, 48, false, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {395, 16, true, true, nullptr},
      {723, 8, true, true, nullptr},
      {729, 55, true, false, "KsConnect::DealCmd,err,CMD_COMP_GET_HISTORY_FND_MSG"},
  };
  // Each row gives a command, a body length and whether the session is logged in; a failing row
  // also names the log format returned through line, and 359 shows that its length check and its
  // login check give different formats.
  for (const auto& c : cases) {
    const CommandGate* gate = FindCommandGate(c.cmd);
    ASSERT_NE(gate, nullptr) << c.cmd;
    const char* line = nullptr;
    bool with_length;
    EXPECT_EQ(PassesGate(*gate, c.length, c.logged_in, &line, &with_length), c.passes) << c.cmd;
    if (c.line) {
      EXPECT_STREQ(line, c.line) << c.cmd;
    }
  }
  EXPECT_EQ(FindCommandGate(345), nullptr);  // not a row: goes to the cipher rule and the switch
  EXPECT_EQ(FindCommandGate(711), nullptr);
}

}  // namespace
