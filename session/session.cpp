#include "session/session.h"

#include <cstring>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "crypto/random_id.h"
#include "net/k_event.h"
#include "net/key_challenge.h"
#include "net/engine.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"
#include "session/command_gates.h"
#include "session/session_context.h"

namespace {

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

bool Enciphered(const PacketHeader& head) { return head.nFlag == 1 || head.nFlag == 3; }

// A non-zero token whose high half always has bits 15 to 31 set, so it is
// negative and never 0.
int32_t NewWaitToken() {
  uint32_t high = (uint32_t(rand()) | 0xFFFF8000u) << 16;
  uint32_t low = uint32_t(rand()) & 0xFFFF;
  return static_cast<int32_t>(high | low);
}

}  // namespace

Session::Session(SessionContext* context)
    : context_(context), session_serial_(static_cast<int32_t>(NextRandomId() & 0x7FFFFFFF)) {}

Session::~Session() = default;

void Session::Close() {
  SessionRegistry& registry = context_->registry();
  if (presence_id_) {
    auto record = registry.FindUser(presence_id_);
    if (record && record->sock == Socket() && record->serial == session_serial_) registry.RemoveUser(presence_id_);
  }
  registry.ForgetSocket(Socket());
  Connection::Close();
}

std::string Session::IdText() const { return context_->MachineCodeText(machine_code_); }

int Session::DealCmd(Packet* skb) {
  if (login_kind_ == kLoginAdmin) return DealAdminCmd(skb);
  const PacketHeader head = skb->Head();
  if (head.nCmd == CMD_CANCEL_REQ) return CancelRequest(skb);
  if (const CommandGate* gate = FindCommandGate(head.nCmd)) return DealGatedCommand(*gate, skb);
  const bool internal = head.nCmd == CMD_CONNECTION_ACCEPTED || head.nCmd == CMD_CONNECTION_CLOSED;
  if (!internal && !Enciphered(head)) {
    WriteLog(kLogError, "KsConnect::DealCmd,recv not crypt packet,%s", PeerText().c_str());
    return -1;
  }
  return DealSessionCmd(skb);
}

// The message, object, share and attachment rows: checked before the cipher
// rule, handed to the database side when the gate holds.
int Session::DealGatedCommand(const CommandGate& gate, Packet* skb) {
  const char* line = nullptr;
  bool with_length = false;
  if (!PassesGate(gate, skb->MsgLen(), my_id_ != 0, &line, &with_length)) {
    if (with_length)
      WriteLog(kLogError, line, skb->MsgLen());
    else
      WriteLog(kLogError, "%s", line);
    return -1;
  }
  return HandOverPacket(skb);
}

int Session::HandOverPacket(const Packet* skb) {
  const PacketHeader head = skb->Head();
  HandOverToDb(head.nCmd, head.nParam, skb->Body(), skb->MsgLen());  // a refusal leaves it unanswered
  return 0;
}

int Session::DealSessionCmd(Packet* skb) {
  const PacketHeader head = skb->Head();
  const int32_t length = skb->MsgLen();
  const bool logged_in = my_id_ != 0;
  switch (head.nCmd) {
    case CMD_CONNECTION_ACCEPTED: return SendKeyChallenge();
    case CMD_CONNECTION_CLOSED: return EndSession();
    case CMD_GET_TIME: return AnswerTime();
    case CMD_GET_ELEVATION_TILE: return ElevationTile(skb);
    case CMD_GET_TILE: return Tile(skb);
    case CMD_GET_MAP_SOURCES: return MapSources(skb);
    case CMD_LOGIN: return Login(skb);
    case CMD_COMP_SEND_STA: return PositionReport(skb);
    case CMD_GROUP_LIST:
    case CMD_USER_LIST: return HandOverPacket(skb);
    case CMD_COMP_CHG_PWD:
      if (!logged_in || length < 16) {
        WriteLog(kLogError, "KsConnect::DealCmd,CMD_COMP_CHG_PWD, pmh->nMsgLen=%d, myid=%lld", length,
                 static_cast<long long>(my_id_));
        return -1;
      }
      return HandOverPacket(skb);
    case CMD_COMP_SEND_STA_HISTORY:
      if (!logged_in) {
        WriteLog(kLogError, "CConnection::DealCmd,err,CMD_COMP_SEND_STA_HISTORY");
        return -1;
      }
      return HandOverPacket(skb);
    case CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM:
      if (!logged_in || length != 8) {
        WriteLog(kLogError, "CConnection::DealCmd,err,CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM");
        return -1;
      }
      return HandOverPacket(skb);
    default:
      WriteLog(kLogError, "CConnection::DealCmd,unsupport cmd,nCmd=%d,%s,%s", head.nCmd, PeerText().c_str(),
               user_name_.c_str());
      return 0;
  }
}

bool Session::HandOverToDb(uint16_t cmd, int32_t param, const uint8_t* body, int32_t length) {
  DbQueue* queue = context_->db_queue();
  if (!queue || context_->db_status.load() < kDbStatusConnected) return false;
  DbRequest request;
  request.sock = Socket();
  request.token = NewWaitToken();
  request.serial = session_serial_;
  request.cmd = cmd;
  request.param = param;
  request.body.assign(body, body + length);
  request.body.push_back(0);
  request.my_id = my_id_;
  request.login_kind = login_kind_;
  request.readonly_level = readonly_level_;
  request.machine_code = machine_code_;
  request.pc_flag = pc_flag_;
  std::memcpy(request.key, key_, sizeof request.key);
  request.peer = PeerText();
  wait_token_ = request.token;
  Pause();
  if (!queue->Submit(std::move(request))) {
    wait_token_ = 0;
    Resume();
    return false;
  }
  return true;
}

void Session::FinishDbRequest(const DbReply& reply) {
  if (reply.login) TakeUserLogin(*reply.login);
  for (const ReplyPacket& p : reply.packets)
    SendReply(this, p.flags, 0, p.cmd, p.param, p.body.data(), int32_t(p.body.size()), p.request_id);
  wait_token_ = 0;
  Resume();
}

void Session::TakeUserLogin(const UserLoginGrant& grant) {
  context_->registry().AddUser(grant.presence_id, Socket(), session_serial_);
  last_stored_time_ = grant.last_stored_time;
  store_interval_ = grant.store_interval;
  forward_live_ = grant.forward_live;
  forwarded_value_ = grant.forwarded_value;
  my_id_ = grant.my_id;
  presence_id_ = grant.presence_id;
  user_name_ = grant.name.substr(0, 31);
  BecomeKind(kLoginUser);
}

void Session::ClearUserIdentity() {
  my_id_ = 0;
  presence_id_ = 0;
  user_name_.clear();
}

int Session::SendKeyChallenge() {
  tagKeyChallenge challenge{};
  MakeChallengeChars(challenge.szChars);
  challenge.nSlot = SlotOf(Socket());
  challenge.nTime = static_cast<int32_t>(Now());
  DeriveKey(challenge.szChars, key_);
  SetKey(key_);
  login_time_ = Now();
  SendReply(this, 0, 0, CMD_KEY_CHALLENGE, 0, &challenge, sizeof challenge, 0);
  return 0;
}

int Session::AnswerTime() {
  uint32_t now = Now();
  SendReply(this, kFlagEnciphered, 0, CMD_GET_TIME_REPLY, 0, &now, sizeof now, 0);
  return 0;
}

int Session::CancelRequest(const Packet* skb) {
  if (skb->MsgLen() != 12) {
    WriteLog(kLogError, "CConnection::DealCmd,err,CMD_CANCEL_REQ");
    return -1;
  }
  int32_t fields[3];
  std::memcpy(fields, skb->Body(), sizeof fields);
  CancelReply(static_cast<uint16_t>(fields[0]), fields[1]);
  SendReply(this, kFlagEnciphered, 0, CMD_CANCEL_REPLY, 0, nullptr, 0, 0);
  return 0;
}
