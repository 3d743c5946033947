/*
 * Checks the client and admin views built from one server state block, and a login record read
 * from a short body. The client view keeps only map table entries whose enable byte is set, moves
 * them up and clears the slots left behind. The admin view keeps the database password unless it
 * is built read-only.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/login_record.h"
#include "protocol/server_state.h"

namespace {

TEST(ServerState, ClientViewDropsDisabledEntriesAndSecrets) {
  tagServerState state{};
  state.nMapCount = 4;
  for (int i = 0; i < 4; ++i) {
    int32_t number = 100 + i;
    std::memcpy(state.mapTable + i * 80, &number, 4);
    // Map table entries are 80 bytes, with the map number at 0 and the enable byte at 72. i % 2
    // enables 101 and 103.
    state.mapTable[i * 80 + 72] = i % 2;  // 101 and 103 enabled
  }
  std::strcpy(state.szMysqlPwd, "secret");
  std::vector<uint8_t> client = ClientServerState(state);
  ASSERT_EQ(client.size(), 3700u);
  int32_t count, first, second;
  // In the client view the count is at 2572 and the table starts at 12. The entries are 80 bytes
  // apart, so the second one is at 92.
  std::memcpy(&count, &client[2572], 4);
  std::memcpy(&first, &client[12], 4);
  std::memcpy(&second, &client[92], 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(first, 101);
  EXPECT_EQ(second, 103);
  EXPECT_EQ(client[12 + 2 * 80], 0);  // the moved-up tail is cleared

  std::vector<uint8_t> admin = AdminServerState(state, false), readonly = AdminServerState(state, true);
  EXPECT_STREQ(reinterpret_cast<char*>(&admin[4081]), "secret");
  EXPECT_STREQ(reinterpret_cast<char*>(&readonly[4081]), "");
}

TEST(LoginRecord, ShortRecordReadsMissingBytesAsZero) {
  uint8_t body[72];
  std::memset(body, 'n', sizeof body);  // an unterminated name fills its 32 bytes
  // The 72 bytes end before nUserId, which therefore reads as zero.
  tagLogin login = ReadLogin(body, sizeof body);
  EXPECT_EQ(LoginName(login), std::string(32, 'n'));
  EXPECT_EQ(login.nUserId, 0);
}

}  // namespace
