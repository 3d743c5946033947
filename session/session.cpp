#include "session/session.h"

#include <cstring>
#include <ctime>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "foundation/latency_histogram.h"
#include "crypto/random_id.h"
#include "net/k_event.h"
#include "net/key_challenge.h"
#include "net/engine.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"
#include "session/session_context.h"

namespace {

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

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
  request.client_version = client_desc1_;
  std::memcpy(request.key, key_, sizeof request.key);
  request.peer = PeerText();
  request.handed_over = LatencyClock::now();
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
    SendReply(this, p.flags, p.part_mode, p.cmd, p.param, p.body.data(), int32_t(p.body.size()), p.request_id);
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

int Session::SendKeyChallenge(Packet*) {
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

int Session::AnswerTime(Packet*) {
  LatencyTimer timer(RequestLatency(TimedRequest::kTimeQuery));
  uint32_t now = Now();
  SendReply(this, kFlagEnciphered, 0, CMD_GET_TIME_REPLY, 0, &now, sizeof now, 0);
  return 0;
}

// The body (12 bytes, checked by the table): the reply code to cancel, its
// request id, and a field not used.
int Session::CancelRequest(Packet* skb) {
  int32_t fields[3];
  std::memcpy(fields, skb->Body(), sizeof fields);
  CancelReply(static_cast<uint16_t>(fields[0]), fields[1]);
  SendReply(this, kFlagEnciphered, 0, CMD_CANCEL_REPLY, 0, nullptr, 0, 0);
  return 0;
}
