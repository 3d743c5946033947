// Login (command 701) and the end of a session (command 2).
#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "config/login_settings.h"
#include "foundation/diag_log.h"
#include "foundation/ipv4.h"
#include "foundation/latency_histogram.h"
#include "foundation/run_log.h"
#include "net/engine.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/login_results.h"
#include "protocol/readonly_levels.h"
#include "protocol/server_state.h"
#include "session/session.h"
#include "session/session_broadcast.h"
#include "session/session_context.h"

namespace {

constexpr size_t kAdminReplySize = 128;
constexpr size_t kAdminReplyNameOffset = 8;
constexpr size_t kAdminReplyReadonlyOffset = 83;
constexpr uint32_t kLoopback = 0x7F000001;

// The console allow list: loopback always; remote consoles only when remote
// management is on, and then either freely or by a matching entry (address
// 0 or equal, and machine code 0 or equal).
bool AdminAllowed(const LoginSettings& s, uint32_t peer, uint64_t code) {
  if (peer == kLoopback) return true;
  if (!s.remote_allowed) return false;
  if (!s.allow_list_only) return true;
  for (int i = 0; i < s.allow_count && i < kMaxRemoteAllowEntries; ++i) {
    const AllowListEntry& e = s.allow_list[i];
    if ((e.address == 0 || e.address == peer) && (e.machine_code == 0 || e.machine_code == code)) return true;
  }
  return false;
}

std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace

// The body is 72 to 172 bytes (checked by the table).
int Session::Login(Packet* skb) {
  // A user login handed to the database side is timed there, up to its reply.
  LatencyTimer timer(RequestLatency(TimedRequest::kLogin), [this] { return WaitToken() == 0; });
  const int32_t length = skb->MsgLen();
  tagLogin login = ReadLogin(skb->Body(), size_t(length));
  machine_code_ = login.nMachineCode & 0x7FFFFFFFFFFFFFFFull;
  client_desc1_ = login.nClientDesc1;
  client_desc2_ = login.nClientDesc2;
  pc_flag_ = uint8_t(login.nPcFlag);
  std::string name = LoginName(login);
  std::string id_text = IdText();
  if (name == kAdminLoginName) return AdminLogin(login, login.nMachineCode, id_text);
  SessionContext::AccessRules access = context_->Access();
  if (name.empty() && !access.anonymous_on) {
    context_->run_log().Write(
        "Anonymous fail to login,error[id=%s,ip=%s], administrator prohibit anonymous to login",
        id_text.c_str(), PeerText().c_str());
    SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, kLoginResultAnonymousOff, nullptr, 0, 0);
    return 0;
  }
  if (!name.empty() && !access.user_logins_on) {
    context_->run_log().Write("[%s] fail to login,error[id=%s,ip=%s], administrator prohibit user to login",
                              name.c_str(), id_text.c_str(), PeerText().c_str());
    SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, kLoginResultUserLoginsOff, nullptr, 0, 0);
    return 0;
  }
  if (!name.empty()) return UserLogin(skb, name, id_text);
  return AnonymousLogin(login, id_text);
}

int Session::AdminLogin(const tagLogin& login, uint64_t received_code, const std::string& id_text) {
  LoginSettings settings = context_->Login();
  uint8_t reply[kAdminReplySize] = {};
  int result;
  if (!AdminAllowed(settings, ntohl(PeerAddress()), received_code)) {
    context_->run_log().Write("Administrator fail to login,error[id=%s,ip=%s], MAC or IP is invalid",
                              id_text.c_str(), PeerText().c_str());
    result = kLoginResultAdminAddressRefused;
  } else if (!HasAdminPassword(settings)) {
    // No password, no administrator, from this machine too: any local user
    // (and every peer of a tunnel ending here) connects from 127.0.0.1, and
    // an administrator installs programs that the service runs. A start
    // without a password makes one, so this holds only when that failed.
    context_->run_log().Write(
        "Administrator fail to login,error[id=%s,ip=%s], administrator password is not set", id_text.c_str(),
        PeerText().c_str());
    result = kLoginResultAdminRefused;
  } else {
    std::string admin_pwd = Field(settings.admin_pwd, sizeof settings.admin_pwd);
    std::string readonly_pwd = Field(settings.readonly_pwd, sizeof settings.readonly_pwd);
    const char* name = kAdminLoginName;
    int level = -1;  // -1 refused, 0 full, otherwise read-only
    if (ProofMatches(login, name, admin_pwd, key_))
      level = kReadOnlyOff;
    else if (!readonly_pwd.empty() && ProofMatches(login, name, readonly_pwd, key_))
      level = settings.readonly_realtime ? kReadOnlyWithRealtime : kReadOnlyWithoutRealtime;
    if (level < 0) {
      context_->run_log().Write("Administrator fail to login,error[id=%s,ip=%s], invalid password",
                                id_text.c_str(), PeerText().c_str());
      result = kLoginResultAdminRefused;
    } else {
      context_->run_log().Write("Administrator success to login[id=%s,ip=%s %s]", id_text.c_str(),
                                PeerText().c_str(), level != kReadOnlyOff ? "Readonly" : "");
      BecomeKind(kLoginAdmin);
      my_id_ = kAdminMyId;
      readonly_level_ = level;
      result = kLoginResultAdminOk;
      std::memcpy(reply, &my_id_, sizeof my_id_);
      std::strcpy(reinterpret_cast<char*>(reply + kAdminReplyNameOffset), "Administrator");
      reply[kAdminReplyReadonlyOffset] = uint8_t(level);
    }
  }
  SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, result, reply, sizeof reply, 0);
  last_cmd_ = CMD_LOGIN;
  last_cmd_time_ = static_cast<uint32_t>(time(nullptr));
  return 0;
}

int Session::AnonymousLogin(const tagLogin& login, const std::string& id_text) {
  SessionContext::AccessRules access = context_->Access();
  if (access.anonymous_list_only && !context_->registry().HasMachine(machine_code_)) {
    context_->run_log().Write(
        "Anonymous fail to login,error[id=%s,ip=%s], this machine is not permited to login ", id_text.c_str(),
        PeerText().c_str());
    SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, kLoginResultMachineNotListed, nullptr, 0, 0);
    return 0;
  }
  if (!access.anonymous_pwd_digest.empty() && !ProofMatches(login, "", access.anonymous_pwd_digest, key_)) {
    context_->run_log().Write("Anonymous fail to login,error[id=%s,ip=%s], wrong password", id_text.c_str(),
                              PeerText().c_str());
    SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, kLoginResultWrongAnonymousPassword, nullptr, 0, 0);
    return 0;
  }
  BecomeKind(kLoginAnonymous);
  SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, kLoginResultAnonymousOk, nullptr, 0, 0);
  std::vector<uint8_t> state = ClientServerState(context_->State());
  SendReply(this, kFlagEnciphered, 0, CMD_SERVER_STATE, 0, state.data(), int32_t(state.size()), 0);
  return 0;
}

int Session::UserLogin(const Packet* skb, const std::string& name, const std::string& id_text) {
  const PacketHeader head = skb->Head();
  if (!HandOverToDb(head.nCmd, head.nParam, skb->Body(), skb->MsgLen())) {
    context_->run_log().Write("[%s] fail to login,error[id=%s,ip=%s], Database Service has not started ",
                              name.c_str(), id_text.c_str(), PeerText().c_str());
    SendReply(this, kFlagEnciphered, 0, CMD_LOGIN_REPLY, kLoginResultNoDatabase, nullptr, 0, 0);
  }
  return 0;
}

// A session is counted once, under its current kind (the registry keeps one
// kind per socket): a second login on the same connection moves it rather
// than counting it twice.
void Session::BecomeKind(int kind) {
  login_kind_ = kind;
  context_->registry().SetKind(Socket(), kind);
}

// The peer closed, a read failed or the framing broke. The connection
// closes, and its Close is the end of the session.
int Session::EndSession(Packet*) {
  return -2;
}
