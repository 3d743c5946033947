// The administration page's connection to a real server process: the
// server decides who logs in and what a read-only administrator may do.
#include "console/admin_link.h"

#include <gtest/gtest.h>

#include <cstring>

#include "config/settings_codec.h"
#include "protocol/command_codes.h"
#include "protocol/login_results.h"
#include "server_process.h"

namespace {

class AdminLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.AddSettings("\"LoginReadonlyPwd\": \"" + DigestPassword("read-only") + "\"");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
  }
  ServerProcess server_;
};

TEST_F(AdminLinkTest, OnlyTheAdministratorPasswordsLogIn) {
  struct Case {
    const char* password;
    int32_t result;
  } const cases[] = {
      {kTestAdminPassword, kLoginResultAdminOk},
      {"read-only", kLoginResultAdminOk},
      {"wrong", kLoginResultAdminRefused},
      {"", kLoginResultAdminRefused},
  };
  for (const Case& c : cases) {
    AdminLink link;
    EXPECT_EQ(link.Open(server_.port(), c.password, 0), c.result) << c.password;
    EXPECT_EQ(link.Connected(), c.result == kLoginResultAdminOk) << c.password;
  }
}

TEST_F(AdminLinkTest, TheServerRefusesTheReadOnlyAdministratorsChanges) {
  AdminLink full, read_only;
  ASSERT_EQ(full.Open(server_.port(), kTestAdminPassword, 0), kLoginResultAdminOk);
  ASSERT_EQ(read_only.Open(server_.port(), "read-only", 0), kLoginResultAdminOk);
  // Both read: the list of online administrators holds both.
  for (AdminLink* link : {&full, &read_only}) {
    const AdminLink::Answer list = link->Ask(CMD_ADMIN_LIST_ADMINS, 0, {}, CMD_ADMIN_LIST_ADMINS_REPLY);
    ASSERT_EQ(list.outcome, AdminLink::Outcome::kReply);
    EXPECT_EQ(list.packet.head.nParam, 2);
  }
  // A notice to users is a change: the read-only one is refused with 164,
  // the full one's is carried out (it has no answer of its own).
  const std::vector<uint8_t> targets(8, 0);
  EXPECT_EQ(read_only.Ask(CMD_ADMIN_NOTICE, 0, targets, CMD_READONLY_REFUSED, 1000).outcome,
            AdminLink::Outcome::kReply);
  EXPECT_EQ(full.Ask(CMD_ADMIN_NOTICE, 0, targets, CMD_READONLY_REFUSED, 300).outcome,
            AdminLink::Outcome::kNoAnswer);
  EXPECT_EQ(read_only.Ask(CMD_ADMIN_NOTICE, 0, targets, CMD_ADMIN_LIST_ADMINS_REPLY, 1000).outcome,
            AdminLink::Outcome::kRefused);
}

TEST_F(AdminLinkTest, AStoppedServerClosesTheLink) {
  AdminLink link;
  ASSERT_EQ(link.Open(server_.port(), kTestAdminPassword, 0), kLoginResultAdminOk);
  EXPECT_TRUE(link.Poll());
  server_.Stop();
  EXPECT_EQ(link.Ask(CMD_ADMIN_LIST_ADMINS, 0, {}, CMD_ADMIN_LIST_ADMINS_REPLY).outcome,
            AdminLink::Outcome::kClosed);
  EXPECT_FALSE(link.Connected());
  EXPECT_FALSE(link.Poll());
  // No server: no login result at all.
  EXPECT_EQ(link.Open(server_.port(), kTestAdminPassword, 0), std::nullopt);
}

}  // namespace
