#include "protocol/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "protocol/command_codes.h"
#include "protocol/readonly_levels.h"

namespace {

// The shortest body a row refuses, or -1 when every length passes.
int32_t ShortBody(const CommandRow& row) {
  switch (row.length_rule) {
    case LengthRule::kAny:
      return -1;
    case LengthRule::kAtLeast:
    case LengthRule::kBetween:
      return row.length - 1;
    case LengthRule::kExactly:
      return row.length + 1;
  }
  return -1;
}

// Every row as the protocol describes it, written out here rather than read
// from the table, so that a wrong row fails. Senders: A console (kind 1),
// N anonymous (2), U user (4), - not logged in. Cipher: i internal (made by
// the engine), b gate checked before the cipher rule (plain packets pass),
// e must arrive enciphered. Logged in: the row needs my id. Read-only:
// r allowed, w refused at both levels, t (real-time) refused at level 2.
struct Expected {
  uint16_t code;
  const char* senders;
  char cipher;
  bool logged_in;
  char read_only;
};

// The message, cancel, object, share and attachment rows: any session,
// consoles included, checked before the cipher rule.
constexpr const char* kAll = "ANU-";
// The client commands of the session switch.
constexpr const char* kClients = "NU-";
// The console's own commands.
constexpr const char* kConsole = "A";
// Tiles and map sources: any successful client login.
constexpr const char* kLoggedInClients = "NU";

const Expected kRows[] = {
    {1, "-", 'i', false, 'r'},
    {2, kAll, 'i', false, 'r'},
    {3, kAll, 'e', false, 'r'},
    // Messages and cancel.
    {23, kAll, 'b', true, 'r'},
    {31, kAll, 'b', true, 'w'},
    {263, kAll, 'b', true, 'r'},
    {267, kAll, 'b', false, 'r'},
    {723, kAll, 'b', true, 'w'},
    {729, kAll, 'b', true, 'r'},
    // Objects.
    {329, kAll, 'b', true, 'r'},
    {331, kAll, 'b', true, 'r'},
    {333, kAll, 'b', true, 'r'},
    {335, kAll, 'b', true, 'w'},
    {337, kAll, 'b', true, 'w'},
    {339, kAll, 'b', true, 'w'},
    {341, kAll, 'b', true, 'r'},
    {343, kAll, 'b', true, 'w'},
    {347, kAll, 'b', true, 'r'},
    // Attachments and sharing.
    {359, kAll, 'b', true, 'r'},
    {361, kAll, 'b', true, 'w'},
    {363, kAll, 'b', true, 'r'},
    {365, kAll, 'b', true, 'w'},
    {367, kAll, 'b', true, 'w'},
    {383, kAll, 'b', true, 'r'},
    {385, kAll, 'b', true, 'w'},
    {387, kAll, 'b', true, 'w'},
    {391, kAll, 'b', true, 'r'},
    {393, kAll, 'b', true, 'w'},
    {395, kAll, 'b', true, 'w'},
    {397, kAll, 'b', true, 'r'},
    {399, kAll, 'b', true, 'w'},
    {403, kAll, 'b', true, 'w'},
    {405, kAll, 'b', true, 'w'},
    // The client switch.
    {281, kLoggedInClients, 'e', false, 'r'},
    {449, "U", 'e', false, 'r'},
    {701, kClients, 'e', false, 'r'},
    {711, kLoggedInClients, 'e', false, 'r'},
    {715, kLoggedInClients, 'e', false, 'r'},
    {717, kClients, 'e', true, 'r'},
    {721, "U", 'e', false, 'r'},
    {725, kClients, 'e', true, 'r'},
    {727, kClients, 'e', true, 'r'},
    {741, kClients, 'e', true, 'r'},
    // The console.
    {101, kConsole, 'e', false, 'r'},
    {103, kConsole, 'e', false, 'w'},
    {105, kConsole, 'e', false, 'w'},
    {107, kConsole, 'e', false, 'w'},
    {121, kConsole, 'e', false, 'r'},
    {123, kConsole, 'e', false, 'r'},
    {125, kConsole, 'e', false, 'r'},
    {127, kConsole, 'e', false, 'r'},
    {129, kConsole, 'e', false, 'w'},
    {131, kConsole, 'e', false, 'w'},
    {133, kConsole, 'e', false, 'w'},
    {135, kConsole, 'e', false, 'w'},
    {137, kConsole, 'e', false, 'r'},
    {139, kConsole, 'e', false, 'r'},
    {141, kConsole, 'e', false, 'w'},
    {143, kConsole, 'e', false, 'r'},
    {145, kConsole, 'e', false, 'r'},
    {147, kConsole, 'e', false, 'r'},
    {149, kConsole, 'e', false, 'r'},
    {151, kConsole, 'e', false, 'r'},
    {153, kConsole, 'e', false, 't'},
    {154, kConsole, 'e', false, 't'},
    {155, kConsole, 'e', false, 't'},
    {157, kConsole, 'e', false, 'w'},
    {159, kConsole, 'e', false, 'w'},
    {161, kConsole, 'e', false, 'w'},
    {165, kConsole, 'e', false, 'r'},
    {167, kConsole, 'e', false, 'w'},
    {171, kConsole, 'e', false, 'r'},
    {173, kConsole, 'e', false, 'w'},
    {175, kConsole, 'e', false, 'w'},
    {177, kConsole, 'e', false, 'w'},
};

char CipherLetter(CipherRule rule) {
  switch (rule) {
    case CipherRule::kInternal:
      return 'i';
    case CipherRule::kBeforeCipher:
      return 'b';
    case CipherRule::kEnciphered:
      return 'e';
  }
  return '?';
}

std::string SendersOf(const CommandRow& row) {
  std::string senders;
  const std::pair<int, char> kinds[] = {
      {kLoginAdmin, 'A'}, {kLoginAnonymous, 'N'}, {kLoginUser, 'U'}, {kLoginNone, '-'}};
  for (auto [kind, letter] : kinds)
    if (MaySend(row, kind)) senders += letter;
  return senders;
}

char ReadOnlyLetter(const CommandRow& row) {
  const bool level1 = RefusedReadOnly(row, kReadOnlyWithRealtime),
             level2 = RefusedReadOnly(row, kReadOnlyWithoutRealtime);
  return level1 ? 'w' : level2 ? 't' : 'r';
}

TEST(CommandTable, EveryRowAsTheProtocolSays) {
  std::set<uint16_t> expected_codes;
  for (const Expected& e : kRows) {
    SCOPED_TRACE(e.code);
    EXPECT_TRUE(expected_codes.insert(e.code).second) << "listed twice";
    const CommandRow* row = FindCommand(e.code);
    ASSERT_NE(row, nullptr) << "no row";
    EXPECT_EQ(SendersOf(*row), e.senders) << "who may send it";
    EXPECT_EQ(CipherLetter(row->cipher), e.cipher) << "its cipher rule";
    EXPECT_EQ(row->needs_my_id, e.logged_in) << "whether it needs a login";
    EXPECT_EQ(ReadOnlyLetter(*row), e.read_only) << "what a read-only console gets";
  }
  for (const CommandRow& row : CommandRows())
    EXPECT_TRUE(expected_codes.count(row.code)) << row.code << " has a row this test does not know";
}

TEST(CommandTable, RowsAreUniqueSortedAndFoundByCode) {
  std::set<uint16_t> codes;
  uint16_t previous = 0;
  for (const CommandRow& row : CommandRows()) {
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_GT(row.code, previous);
    previous = row.code;
    EXPECT_EQ(FindCommand(row.code), &row);
    EXPECT_NE(row.name, nullptr);
  }
  EXPECT_EQ(FindCommand(9000), nullptr);
  EXPECT_EQ(FindCommand(0), nullptr);
}

// Every gate as its row states it: the boundary length passes, one byte off
// fails, and a row that needs a login fails without one, each with the
// row's own line (or none where the row ignores silently).
TEST(CommandTable, EveryGateFollowsItsRow) {
  for (const CommandRow& row : CommandRows()) {
    SCOPED_TRACE(row.code);
    const int32_t good = row.length_rule == LengthRule::kAny ? 0 : row.length;
    EXPECT_TRUE(CheckGate(row, good, true).passed);
    if (row.length_rule == LengthRule::kBetween) EXPECT_TRUE(CheckGate(row, row.length_max, true).passed);

    if (int32_t bad = ShortBody(row); bad >= 0) {
      GateVerdict verdict = CheckGate(row, bad, true);
      EXPECT_FALSE(verdict.passed);
      const char* expected = row.on_gate_failure == GateFailure::kIgnore ? nullptr
                             : row.length_line                           ? row.length_line
                                                                         : row.gate_line;
      EXPECT_EQ(verdict.line, expected);
    }
    GateVerdict anonymous = CheckGate(row, good, false);
    EXPECT_EQ(anonymous.passed, !row.needs_my_id);
    if (row.needs_my_id && row.on_gate_failure == GateFailure::kClose) {
      EXPECT_EQ(anonymous.line, row.gate_line);
      EXPECT_NE(anonymous.line, nullptr) << "a closing gate names its line";
    }
  }
}

// The lines operators search for, exactly as they are logged.
TEST(CommandTable, GateLinesAndLengths) {
  const struct {
    uint16_t code;
    int32_t length;
    bool logged_in;
    bool passes;
    const char* line;
  } cases[] = {
      {329, 7, true, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {339, 7, true, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_"},
      {263, 33, true, false, "KsConnect::DealCmd,err,CMD_GET_FND_EXT_MSG"},
      {337, 132, true, false, "CConnection::DealCmd,err,CMD_SET_OBJ_DATA"},
      {359, 47, true, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA,len=%d"},
      {359, 48, false, false, "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA"},
      {395, 16, true, true, nullptr},
      {267, 11, false, false, "CConnection::DealCmd,err,CMD_CANCEL_REQ"},
      {701, 71, false, false, "KsConnect::DealCmd,pmh->nMsgLen!=sizeof(tagLogin),%d!=%d"},
      {701, 173, false, false, "KsConnect::DealCmd,pmh->nMsgLen!=sizeof(tagLogin),%d!=%d"},
      {717, 15, true, false, "KsConnect::DealCmd,CMD_COMP_CHG_PWD, pmh->nMsgLen=%d, myid=%lld"},
      {725, 40, false, false, "CConnection::DealCmd,err,CMD_COMP_SEND_STA"},
      {741, 9, true, false, "CConnection::DealCmd,err,CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM"},
      {129, 79, true, false, nullptr},  // console rows fail silently
      {141, 83, true, false, nullptr},
  };
  for (const auto& c : cases) {
    const CommandRow* row = FindCommand(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    GateVerdict verdict = CheckGate(*row, c.length, c.logged_in);
    EXPECT_EQ(verdict.passed, c.passes) << c.code;
    EXPECT_EQ(std::string(verdict.line ? verdict.line : ""), std::string(c.line ? c.line : "")) << c.code;
  }
}

TEST(CommandTable, WhoMaySend) {
  const struct {
    uint16_t code;
    int kind;
    bool may;
  } cases[] = {
      {3, 0, true},   {3, 1, true},    {701, 0, true},  {701, 1, false}, {711, 0, false}, {711, 2, true},
      {715, 4, true}, {711, 1, false}, {449, 0, false}, {449, 2, false}, {449, 4, true},  {721, 0, false},
      {721, 4, true}, {721, 1, false}, {125, 1, true},  {125, 4, false}, {101, 2, false}, {329, 1, true},
      {329, 4, true}, {1, 0, true},    {1, 4, false},
  };
  for (const auto& c : cases) {
    const CommandRow* row = FindCommand(c.code);
    ASSERT_NE(row, nullptr) << c.code;
    EXPECT_EQ(MaySend(*row, c.kind), c.may) << c.code << " from kind " << c.kind;
  }
  // Tiles and map sources from a session that may not ask stay silent;
  // the user and group lists are unsupported there.
  EXPECT_EQ(FindCommand(711)->refusal, Refusal::kSilent);
  EXPECT_EQ(FindCommand(721)->refusal, Refusal::kUnsupported);
}

// The read-only console: the write list at either level, the real-time list
// at level 2 only, everything else never.
TEST(CommandTable, ReadOnlyClasses) {
  const std::set<uint16_t> writes = {103, 105, 107, 129, 131, 133, 135, 141, 157, 159, 161,
                                     335, 337, 339, 343, 385, 387, 393, 395, 399, 403, 405,
                                     31,  167, 173, 175, 177, 361, 365, 367, 723};
  const std::set<uint16_t> realtime = {153, 154, 155};
  for (uint16_t code : writes) ASSERT_NE(FindCommand(code), nullptr) << code;
  for (const CommandRow& row : CommandRows()) {
    const bool write = writes.count(row.code) > 0, live = realtime.count(row.code) > 0;
    EXPECT_EQ(RefusedReadOnly(row, 1), write) << row.code;
    EXPECT_EQ(RefusedReadOnly(row, 2), write || live) << row.code;
    EXPECT_FALSE(RefusedReadOnly(row, 0)) << row.code;
  }
}

}  // namespace
