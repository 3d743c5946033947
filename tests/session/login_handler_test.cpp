// Login (701) as a function: the outcome of every kind of login from the
// settings and the proof, without a socket.
#include <gtest/gtest.h>

#include <optional>

#include "handler_fixture.h"
#include "protocol/login_record.h"
#include "protocol/login_results.h"
#include "protocol/readonly_levels.h"

namespace {

// The three stored texts differ from one another, so a proof of one never matches another field:
// the table proves the read-only text against an administrator, and the administrator text as a
// wrong anonymous password.
constexpr const char* kAdminDigest = "0123456789ABCDEF";
constexpr const char* kReadOnlyDigest = "FEDCBA9876543210";
constexpr const char* kAnonymousDigest = "AAAABBBBCCCCDDDD";
// Every login body carries this machine code; the allow-list settings list it, or kMachine + 1 to
// make it absent.
constexpr uint64_t kMachine = 4242;
// Every non-administrator row and each remote administrator row comes from this address, so an
// administrator login from here needs remote management switched on.
constexpr uint32_t kRemote = 0x0A000009;  // 10.0.0.9

// Chooses the name LoginBody writes: the administrator login name, "alice" for a user, or an empty
// name for anonymous.
enum class Who { kAdmin, kAnonymous, kUser };

// One row of the outcome table: the settings function fills the fake services, the login is built
// from who, proved and peer, and the remaining fields are what the run must leave behind.
struct LoginCase {
  const char* what;
  Who who;
  const char* proved;  // the stored text the client proves (null: a zero proof)
  uint32_t peer;       // host order
  void (*settings)(FakeServices&);
  int32_t result;           // the 702 parameter
  std::optional<int> kind;  // the kind the session becomes, if any
  // Compared only when kind is kLoginAdmin; the rows that end otherwise carry 0 here unchecked.
  int readonly_level;       // when it becomes an administrator
  // Null skips the log check, as on the anonymous rows that succeed.
  const char* log_part;     // a part of the run-log line
};

// Sets both stored texts, so a proof of the read-only one still makes an administrator, only at a
// read-only level.
void Admin(FakeServices& s) {
  std::strcpy(s.login.admin_pwd, kAdminDigest);
  std::strcpy(s.login.readonly_pwd, kReadOnlyDigest);
}
// The one flag moves a read-only login from kReadOnlyWithoutRealtime to kReadOnlyWithRealtime.
void AdminReadOnlyRealtime(FakeServices& s) {
  Admin(s);
  s.login.readonly_realtime = 1;
}
// Sets only the read-only text; its row expects a refusal even though the client proves exactly
// that text.
void NoAdminPassword(FakeServices& s) {
  std::strcpy(s.login.readonly_pwd, kReadOnlyDigest);
}
// Remote management on and restricted to the list, with one entry holding this machine's code, so
// a kRemote login is let in by its machine code; allow_count bounds how much of allow_list is
// read.
void RemoteAllowedByMachine(FakeServices& s) {
  Admin(s);
  s.login.remote_allowed = 1;
  s.login.allow_list_only = 1;
  s.login.allow_count = 1;
  s.login.allow_list[0].machine_code = kMachine;
}
// Same list but the one entry names kMachine + 1, so the address check refuses before any password
// is looked at.
void RemoteListOtherMachine(FakeServices& s) {
  RemoteAllowedByMachine(s);
  s.login.allow_list[0].machine_code = kMachine + 1;
}
// Anonymous on with no password digest and no list restriction.
void AnonymousOn(FakeServices& s) {
  s.access.anonymous_on = true;
}
void AnonymousWithPassword(FakeServices& s) {
  AnonymousOn(s);
  s.access.anonymous_pwd_digest = kAnonymousDigest;
}
// List-only with just another machine in the list, so this one is not found and the result is
// kLoginResultMachineNotListed.
void AnonymousListedOnly(FakeServices& s) {
  AnonymousOn(s);
  s.access.anonymous_list_only = true;
  s.machines.push_back(MapClientEntry{kMachine + 1, "other"});
}
// This machine is added after the other one, so the lookup has to go past the first entry to find
// it.
void AnonymousListed(FakeServices& s) {
  AnonymousListedOnly(s);
  s.machines.push_back(MapClientEntry{kMachine, "this"});
}
// Leaves the fixture's defaults, under which the table expects anonymous to be refused as switched
// off.
void Nothing(FakeServices&) {}
// Used only by the hand-over test; the table's user row uses AnonymousOn, which leaves user logins
// off.
void UsersOn(FakeServices& s) {
  s.access.user_logins_on = true;
}

constexpr uint32_t kLocal = 0x7F000001;

const LoginCase kCases[] = {
    {"administrator, full password", Who::kAdmin, kAdminDigest, kLocal, Admin, kLoginResultAdminOk,
     kLoginAdmin, kReadOnlyOff, "Administrator success to login"},
    {"administrator, read-only password", Who::kAdmin, kReadOnlyDigest, kLocal, Admin, kLoginResultAdminOk,
     kLoginAdmin, kReadOnlyWithoutRealtime, "Readonly"},
    {"administrator, read-only password with real time", Who::kAdmin, kReadOnlyDigest, kLocal,
     AdminReadOnlyRealtime, kLoginResultAdminOk, kLoginAdmin, kReadOnlyWithRealtime, "Readonly"},
    {"administrator, wrong password", Who::kAdmin, "wrong", kLocal, Admin, kLoginResultAdminRefused,
     std::nullopt, 0, "invalid password"},
    {"administrator, no proof at all", Who::kAdmin, nullptr, kLocal, Admin, kLoginResultAdminRefused,
     std::nullopt, 0, "invalid password"},
    {"administrator, none set: the read-only one is no way in", Who::kAdmin, kReadOnlyDigest, kLocal,
     NoAdminPassword, kLoginResultAdminRefused, std::nullopt, 0, "administrator password is not set"},
    {"administrator, remote without remote management", Who::kAdmin, kAdminDigest, kRemote, Admin,
     kLoginResultAdminAddressRefused, std::nullopt, 0, "MAC or IP is invalid"},
    {"administrator, remote by its machine code", Who::kAdmin, kAdminDigest, kRemote, RemoteAllowedByMachine,
     kLoginResultAdminOk, kLoginAdmin, kReadOnlyOff, "Administrator success to login"},
    {"administrator, remote, another machine listed", Who::kAdmin, kAdminDigest, kRemote,
     RemoteListOtherMachine, kLoginResultAdminAddressRefused, std::nullopt, 0, "MAC or IP is invalid"},
    {"anonymous, switched off", Who::kAnonymous, nullptr, kRemote, Nothing, kLoginResultAnonymousOff,
     std::nullopt, 0, "administrator prohibit anonymous to login"},
    {"anonymous, no password needed", Who::kAnonymous, nullptr, kRemote, AnonymousOn, kLoginResultAnonymousOk,
     kLoginAnonymous, 0, nullptr},
    {"anonymous, right password", Who::kAnonymous, kAnonymousDigest, kRemote, AnonymousWithPassword,
     kLoginResultAnonymousOk, kLoginAnonymous, 0, nullptr},
    {"anonymous, wrong password", Who::kAnonymous, kAdminDigest, kRemote, AnonymousWithPassword,
     kLoginResultWrongAnonymousPassword, std::nullopt, 0, "wrong password"},
    {"anonymous, machine not listed", Who::kAnonymous, nullptr, kRemote, AnonymousListedOnly,
     kLoginResultMachineNotListed, std::nullopt, 0, "not permited to login"},
    {"anonymous, machine listed", Who::kAnonymous, nullptr, kRemote, AnonymousListed, kLoginResultAnonymousOk,
     kLoginAnonymous, 0, nullptr},
    {"user, user logins switched off", Who::kUser, "pw", kRemote, AnonymousOn, kLoginResultUserLoginsOff,
     std::nullopt, 0, "administrator prohibit user to login"},
};

// Builds the raw tagLogin bytes the handler parses; the test checks that machine code and
// nClientDesc2 come back in the effects whatever the outcome.
std::vector<uint8_t> LoginBody(Who who, const char* proved, const uint8_t key[kIdeaKeySize]) {
  tagLogin login{};
  login.nMachineCode = kMachine;
  login.nClientDesc1 = 11;
  login.nClientDesc2 = 22;
  login.nPcFlag = 3;
  const char* name = who == Who::kAdmin ? kAdminLoginName : who == Who::kUser ? "alice" : "";
  std::strcpy(login.szName, name);
  // The proof depends on the name, the stored text and the connection key; with proved null the
  // proof stays zero from the value-initialised record.
  if (proved) PasswordProof(name, proved, key, login.proof);
  login.nUserId = 77;
  // The body is the struct's bytes, so its size is exactly sizeof(tagLogin).
  std::vector<uint8_t> body(sizeof login);
  std::memcpy(body.data(), &login, sizeof login);
  return body;
}

TEST(LoginHandler, Outcomes) {
  for (const LoginCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh call per row keeps one row's settings and session from leaking into the next.
    HandlerCall call;
    c.settings(call.services);
    // Rows keep host order; the fixture's peer is in network order, so it is converted here.
    call.peer = htonl(c.peer);
    // The proof uses this session's own key, so it matches whenever the texts match.
    call.body = LoginBody(c.who, c.proved, call.session.key);
    // Every row keeps the session going: a refusal replies but does not close.
    ASSERT_EQ(call.Run(&HandleLogin, CMD_LOGIN), kSessionGoesOn);
    ASSERT_FALSE(call.effects.replies.empty());
    EXPECT_EQ(call.effects.replies[0].cmd, CMD_LOGIN_REPLY);
    EXPECT_EQ(call.effects.replies[0].param, c.result);
    EXPECT_EQ(call.effects.kind, c.kind);
    // No row hands over, the user row included, because its user logins are off.
    EXPECT_FALSE(call.effects.hand_over.has_value());
    // The client's description is taken whatever the outcome.
    ASSERT_TRUE(call.effects.client.has_value());
    EXPECT_EQ(call.effects.client->machine_code, kMachine);
    EXPECT_EQ(call.effects.client->desc2, 22);
    if (c.log_part) {
      EXPECT_TRUE(call.Logged(c.log_part)) << testing::PrintToString(call.effects.log_lines);
    }
    // An optional compared with an int: rows with no kind never take this branch.
    if (c.kind == kLoginAdmin) {
      EXPECT_EQ(call.effects.readonly_level, c.readonly_level);
      EXPECT_EQ(call.effects.my_id, kAdminMyId);
      // An administrator reply body is 128 bytes with the read-only level at byte 83, the same
      // layout the server-process test checks.
      ASSERT_EQ(call.effects.replies[0].body.size(), 128u);
      EXPECT_EQ(call.effects.replies[0].body[83], c.readonly_level);
      EXPECT_EQ(call.effects.last_command, CMD_LOGIN);
    } else {
      EXPECT_FALSE(call.effects.readonly_level.has_value());
      EXPECT_FALSE(call.effects.my_id.has_value());
    }
    // An anonymous login that succeeds is followed by the state block.
    const size_t replies = c.kind == kLoginAnonymous ? 2 : 1;
    ASSERT_EQ(call.effects.replies.size(), replies);
    if (replies == 2) {
      EXPECT_EQ(call.effects.replies[1].cmd, CMD_SERVER_STATE);
    }
  }
}

// A user login goes to the database side whole; the session refuses it
// itself only when that side cannot take it.
TEST(LoginHandler, UserLoginIsHandedOverWithItsRefusal) {
  HandlerCall call;
  UsersOn(call.services);
  call.body = LoginBody(Who::kUser, "pw", call.session.key);
  // The extra 5 is the command parameter; it must reach the hand-over unchanged.
  ASSERT_EQ(call.Run(&HandleLogin, CMD_LOGIN, 5), kSessionGoesOn);
  EXPECT_TRUE(call.effects.replies.empty());
  EXPECT_FALSE(call.effects.kind.has_value());
  ASSERT_TRUE(call.effects.hand_over.has_value());
  const DbHandOver& h = *call.effects.hand_over;
  EXPECT_EQ(h.cmd, CMD_LOGIN);
  EXPECT_EQ(h.param, 5);
  // The database side gets the body byte for byte, proof included.
  EXPECT_EQ(h.body, call.body);
  // The session prepares its own refusal ahead: one reply with kLoginResultNoDatabase, used only
  // if that side cannot take the login.
  ASSERT_EQ(h.if_refused.size(), 1u);
  EXPECT_EQ(h.if_refused[0].param, kLoginResultNoDatabase);
  EXPECT_EQ(h.log_if_refused,
            "[alice] fail to login,error[id=M4242,ip=10.0.0.9:5000], Database Service has not started ");
}

// A proof made for another connection's key is refused: the key is part of it.
TEST(LoginHandler, ProofUnderAnotherKeyIsRefused) {
  HandlerCall call;
  Admin(call.services);
  // A key with first byte 9 and the rest zero; the stored text is right, so only the key can make
  // the proof fail.
  uint8_t other_key[kIdeaKeySize] = {9};
  call.body = LoginBody(Who::kAdmin, kAdminDigest, other_key);
  call.Run(&HandleLogin, CMD_LOGIN);
  EXPECT_EQ(call.OnlyReply().param, kLoginResultAdminRefused);
  EXPECT_FALSE(call.effects.kind.has_value());
}

}  // namespace
