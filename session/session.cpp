#include "session/session.h"

#include <cstring>
#include <ctime>
#include <optional>

#include "crypto/random_id.h"
#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "foundation/latency_histogram.h"
#include "foundation/run_log.h"
#include "net/engine.h"
#include "net/slot_table.h"
#include "net/key_challenge.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"
#include "session/session_context.h"

namespace {

uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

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

// The one end of every session, whatever ended it: the peer's close or
// reset and broken framing (command 2, then HandlePackets), an invalid packet or a
// failed handler (HandlePackets), a write error (WriteReplies), the idle reaper, the
// server's stop, a refused hand-over to the command queue. Close destroys
// the object, so this runs once per session. Its caller holds the slot lock;
// the offline notice visits other sessions, so it goes out once that
// thread has let the lock go.
void Session::Close() {
  SessionRegistry& registry = context_->registry();
  if (login_kind_ == kLoginAdmin)
    context_->run_log().Write("Administrator logout,[id=%s,ip=%s]", IdText().c_str(), PeerText().c_str());
  registry.ForgetSocket(Socket());  // the count of its kind goes down
  login_kind_ = kLoginNone;
  // Its presence ends only while the map entry is still its own: a newer
  // login of the same user that took the entry over keeps the user online.
  if (presence_id_ && registry.ReleaseLogin(presence_id_, Socket(), session_serial_)) {
    SessionContext* context = context_;
    Engine::WhenSlotsReleased([context] { context->registry().SendPresenceNotices(context->engine()); });
  }
  Connection::Close();
}

std::string Session::IdText() const {
  return context_->MachineCodeText(machine_code_);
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
    SendReply(this, p.flags, p.part_mode, p.cmd, p.param, p.body.data(), int32_t(p.body.size()),
              p.request_id);
  wait_token_ = 0;
  Resume();
}

namespace {

// A newer login took user `id` over from the session `old`: it keeps its
// connection and loses its identity, if it is still there and still that
// login. Runs with no slot lock held but the one it takes.
void TellTakenOver(Engine* engine, SessionRegistry::UserSession old, int64_t id) {
  auto* session = static_cast<Session*>(engine->LockSlotGetConnection(old.sock));
  if (!session) return;
  if (session->SessionSerial() == old.serial) session->LoseLogin(id);
  engine->UnlockSlot(old.sock);
}

}  // namespace

// Under the slot lock, as the database side hands the login over. The map
// entry changes in one step with the session's own fields; the session it
// replaced hears 704, and the consoles the notice, once the caller has let
// this slot go.
void Session::TakeUserLogin(const UserLoginGrant& grant) {
  SessionRegistry& registry = context_->registry();
  if (presence_id_ && presence_id_ != grant.presence_id)
    registry.ReleaseLogin(presence_id_, Socket(), session_serial_);  // logged in again as another user
  std::optional<SessionRegistry::UserSession> replaced =
      registry.TakeLogin(grant.presence_id, Socket(), session_serial_);
  last_stored_time_ = grant.last_stored_time;
  store_interval_ = grant.store_interval;
  forward_live_ = grant.forward_live;
  forwarded_value_ = grant.forwarded_value;
  my_id_ = grant.my_id;
  presence_id_ = grant.presence_id;
  user_name_ = grant.name.substr(0, 31);
  BecomeKind(kLoginUser);
  Engine* net = engine();
  SessionContext* context = context_;
  const int64_t id = grant.presence_id;
  Engine::WhenSlotsReleased([net, context, replaced, id] {
    if (replaced) TellTakenOver(net, *replaced, id);
    context->registry().SendPresenceNotices(net);
  });
}

void Session::LoseLogin(int64_t presence_id) {
  if (presence_id_ != presence_id) return;  // logged in again as another user meanwhile
  my_id_ = 0;
  presence_id_ = 0;
  user_name_.clear();
  SendReply(this, kFlagEnciphered, 0, CMD_LOGGED_IN_ELSEWHERE, 0, nullptr, 0, 0);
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
