// Login (command 701) and the end of a session (command 2).
#include <arpa/inet.h>

#include <cstring>

#include "config/login_settings.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/login_record.h"
#include "protocol/login_results.h"
#include "protocol/readonly_levels.h"
#include "protocol/server_state.h"
#include "session/session_handler.h"

namespace {

// The administrator reply body is 128 bytes: my_id in the first 8, the name from offset 8 and the
// read-only level byte at offset 83.
constexpr size_t kAdminReplySize = 128;
constexpr size_t kAdminReplyNameOffset = 8;
constexpr size_t kAdminReplyReadonlyOffset = 83;
constexpr uint32_t kLoopback = 0x7F000001;

// The console allow list: loopback always; remote consoles only when remote
// management is on, and then either freely or by a matching entry (address
// 0 or equal, and machine code 0 or equal).
bool AdminAllowed(const LoginSettings& s, uint32_t peer, uint64_t code) {
  // The peer arrives in host order (the caller applies ntohl), so it is compared with the
  // host-order loopback constant.
  if (peer == kLoopback) return true;
  if (!s.remote_allowed) return false;
  if (!s.allow_list_only) return true;
  // The loop stops at kMaxRemoteAllowEntries even when allow_count is larger. Example: an entry
  // {address 0, machine code 42} admits any address whose machine code is 42.
  for (int i = 0; i < s.allow_count && i < kMaxRemoteAllowEntries; ++i) {
    const AllowListEntry& e = s.allow_list[i];
    if ((e.address == 0 || e.address == peer) && (e.machine_code == 0 || e.machine_code == code)) return true;
  }
  return false;
}

std::string Field(const char* field, size_t size) {
  // strnlen stops at size, so a field filled to its end without a terminator still gives at most
  // size characters.
  return std::string(field, strnlen(field, size));
}

void LoginReply(SessionEffects& effects, int32_t result) {
  effects.Reply(CMD_LOGIN_REPLY, kFlagEnciphered, result);
}

int AdminLogin(const SessionRequest& request, SessionServices& services, SessionEffects& effects,
               const tagLogin& login, const std::string& id_text) {
  LoginSettings settings = services.Login();
  const std::string peer_text(request.peer);
  const char* peer = peer_text.c_str();
  uint8_t reply[kAdminReplySize] = {};
  int result;
  if (!AdminAllowed(settings, ntohl(request.peer_address), login.nMachineCode)) {
    effects.Log("Administrator fail to login,error[id=%s,ip=%s], MAC or IP is invalid", id_text.c_str(),
                peer);
    result = kLoginResultAdminAddressRefused;
  } else if (!HasAdminPassword(settings)) {
    // No password, no administrator, from this machine too: any local user
    // (and every peer of a tunnel ending here) connects from 127.0.0.1, and
    // an administrator installs programs that the service runs. A start
    // without a password makes one, so this holds only when that failed.
    effects.Log("Administrator fail to login,error[id=%s,ip=%s], administrator password is not set",
                id_text.c_str(), peer);
    result = kLoginResultAdminRefused;
  } else {
    std::string admin_pwd = Field(settings.admin_pwd, sizeof settings.admin_pwd);
    std::string readonly_pwd = Field(settings.readonly_pwd, sizeof settings.readonly_pwd);
    const char* name = kAdminLoginName;
    const uint8_t* key = request.session->key;
    int level = -1;  // -1 refused, 0 full, otherwise read-only
    // The full password is tried first. The read-only one is tried only when it is set, so an
    // empty read-only password can never grant access.
    if (ProofMatches(login, name, admin_pwd, key))
      level = kReadOnlyOff;
    else if (!readonly_pwd.empty() && ProofMatches(login, name, readonly_pwd, key))
      level = settings.readonly_realtime ? kReadOnlyWithRealtime : kReadOnlyWithoutRealtime;
    if (level < 0) {
      effects.Log("Administrator fail to login,error[id=%s,ip=%s], invalid password", id_text.c_str(), peer);
      result = kLoginResultAdminRefused;
    } else {
      effects.Log("Administrator success to login[id=%s,ip=%s %s]", id_text.c_str(), peer,
                  level != kReadOnlyOff ? "Readonly" : "");
      effects.kind = kLoginAdmin;
      effects.my_id = kAdminMyId;
      effects.readonly_level = level;
      result = kLoginResultAdminOk;
      const int64_t my_id = kAdminMyId;
      // my_id is copied from a local, so its 8 bytes go into the reply in host byte order.
      std::memcpy(reply, &my_id, sizeof my_id);
      std::strcpy(reinterpret_cast<char*>(reply + kAdminReplyNameOffset), "Administrator");
      reply[kAdminReplyReadonlyOffset] = uint8_t(level);
    }
  }
  // Every outcome sends the same 128-byte body with the result code as param; a refusal leaves the
  // body all zero.
  effects.Reply(CMD_LOGIN_REPLY, kFlagEnciphered, result, reply, sizeof reply);
  // last_command is set on every administrator path, refused or not.
  effects.last_command = CMD_LOGIN;
  return kSessionGoesOn;
}

int AnonymousLogin(const SessionRequest& request, SessionServices& services, SessionEffects& effects,
                   const tagLogin& login, uint64_t machine_code, const std::string& id_text) {
  SessionContext::AccessRules access = services.Access();
  // The machine list is checked before the password, so an unlisted machine is refused without its
  // proof being looked at.
  if (access.anonymous_list_only && !services.HasMachine(machine_code)) {
    effects.Log("Anonymous fail to login,error[id=%s,ip=%s], this machine is not permited to login ",
                id_text.c_str(), std::string(request.peer).c_str());
    LoginReply(effects, kLoginResultMachineNotListed);
    return kSessionGoesOn;
  }
  // An empty digest means no anonymous password is set, and any proof is accepted.
  if (!access.anonymous_pwd_digest.empty() &&
      !ProofMatches(login, "", access.anonymous_pwd_digest, request.session->key)) {
    effects.Log("Anonymous fail to login,error[id=%s,ip=%s], wrong password", id_text.c_str(),
                std::string(request.peer).c_str());
    LoginReply(effects, kLoginResultWrongAnonymousPassword);
    return kSessionGoesOn;
  }
  effects.kind = kLoginAnonymous;
  // A successful anonymous login sends two packets in order: the login reply, then the server
  // state.
  LoginReply(effects, kLoginResultAnonymousOk);
  std::vector<uint8_t> state = ClientServerState(services.State());
  effects.Reply(CMD_SERVER_STATE, kFlagEnciphered, 0, state.data(), state.size());
  return kSessionGoesOn;
}

// The database side checks the password; when it cannot be reached the
// login is refused here.
int UserLogin(const SessionRequest& request, SessionEffects& effects, const std::string& name,
              const std::string& id_text) {
  // Nothing is checked here. The whole request is copied for the database side, and if_refused and
  // log_if_refused are the reply and log line used when the hand-over is refused.
  DbHandOver hand_over;
  hand_over.cmd = request.cmd;
  hand_over.param = request.param;
  hand_over.body.assign(request.body, request.body + request.length);
  hand_over.if_refused.push_back(
      ReplyPacket{CMD_LOGIN_REPLY, kFlagEnciphered, kLoginResultNoDatabase, {}, 0});
  hand_over.log_if_refused =
      SessionEffects::Format("[%s] fail to login,error[id=%s,ip=%s], Database Service has not started ",
                             name.c_str(), id_text.c_str(), std::string(request.peer).c_str());
  effects.hand_over = std::move(hand_over);
  return kSessionGoesOn;
}

}  // namespace

// The body is 72 to 172 bytes (checked by the table).
int HandleLogin(const SessionRequest& request, SessionServices& services, SessionEffects& effects) {
  tagLogin login = ReadLogin(request.body, size_t(request.length));
  // The top bit is cleared before the code is stored or checked. For example, 0x8000000000000005
  // becomes 5.
  const uint64_t machine_code = login.nMachineCode & 0x7FFFFFFFFFFFFFFFull;
  effects.client =
      SessionEffects::Client{machine_code, login.nClientDesc1, login.nClientDesc2, uint8_t(login.nPcFlag)};
  std::string name = LoginName(login);
  std::string id_text = services.MachineCodeText(machine_code);
  // The administrator name is tested first, so the anonymous and user-login switches never block a
  // console login.
  if (name == kAdminLoginName) return AdminLogin(request, services, effects, login, id_text);
  SessionContext::AccessRules access = services.Access();
  // An empty name means an anonymous login; both switches are checked before any password work is
  // done.
  if (name.empty() && !access.anonymous_on) {
    effects.Log("Anonymous fail to login,error[id=%s,ip=%s], administrator prohibit anonymous to login",
                id_text.c_str(), std::string(request.peer).c_str());
    LoginReply(effects, kLoginResultAnonymousOff);
    return kSessionGoesOn;
  }
  if (!name.empty() && !access.user_logins_on) {
    effects.Log("[%s] fail to login,error[id=%s,ip=%s], administrator prohibit user to login", name.c_str(),
                id_text.c_str(), std::string(request.peer).c_str());
    LoginReply(effects, kLoginResultUserLoginsOff);
    return kSessionGoesOn;
  }
  // Every login path in this file returns kSessionGoesOn; only HandleConnectionClosed ends the
  // session.
  if (!name.empty()) return UserLogin(request, effects, name, id_text);
  return AnonymousLogin(request, services, effects, login, machine_code, id_text);
}

// The peer closed, a read failed or the framing broke. The connection
// closes, and its Close is the end of the session.
int HandleConnectionClosed(const SessionRequest&, SessionServices&, SessionEffects&) {
  return kSessionEnds;
}
