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
#include "net/packet_codec.h"
#include "protocol/command_codes.h"
#include "session/locked_session.h"
#include "session/own_slot.h"
#include "session/server_control.h"
#include "session/session_broadcast.h"
#include "session/session_context.h"
#include "session/session_handler.h"
#include "session/tile_answer.h"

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
  if (identity_.login_kind == kLoginAdmin)
    context_->run_log().Write("Administrator logout,[id=%s,ip=%s]", IdText().c_str(), PeerText().c_str());
  registry.ForgetSocket(Socket());  // the count of its kind goes down
  identity_.login_kind = kLoginNone;
  // Its presence ends only while the map entry is still its own: a newer
  // login of the same user that took the entry over (here or, in cluster
  // mode, on another node) keeps the user online.
  if (identity_.presence_id) {
    const bool announce = context_->pushes().ReleaseLogin(identity_.presence_id, session_serial_);
    if (registry.ReleaseLogin(identity_.presence_id, Socket(), session_serial_, announce) && announce) {
      SessionContext* context = context_;
      Engine::WhenSlotsReleased([context] { context->registry().SendPresenceNotices(context->pushes()); });
    }
  }
  Connection::Close();
}

std::string Session::IdText() const {
  return context_->MachineCodeText(identity_.machine_code);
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
  request.my_id = identity_.my_id;
  request.login_kind = identity_.login_kind;
  request.readonly_level = identity_.readonly_level;
  request.machine_code = identity_.machine_code;
  request.pc_flag = identity_.pc_flag;
  request.client_version = identity_.client_desc1;
  std::memcpy(request.key, identity_.key, sizeof request.key);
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
  if (LockedSession session{engine, old.sock, old.serial}) session->LoseLogin(id);
}

}  // namespace

// Under the slot lock, as the database side hands the login over. The map
// entry changes in one step with the session's own fields; the session it
// replaced hears 704, and the consoles the notice, once the caller has let
// this slot go.
void Session::TakeUserLogin(const UserLoginGrant& grant) {
  SessionRegistry& registry = context_->registry();
  PushRouter& pushes = context_->pushes();
  if (identity_.presence_id &&
      identity_.presence_id != grant.presence_id) {  // logged in again as another user
    const bool announce = pushes.ReleaseLogin(identity_.presence_id, session_serial_);
    registry.ReleaseLogin(identity_.presence_id, Socket(), session_serial_, announce);
  }
  std::unique_lock<std::mutex> login_order = pushes.OrderLogins();
  std::optional<SessionRegistry::UserSession> replaced =
      registry.TakeLogin(grant.presence_id, Socket(), session_serial_);
  // In cluster mode the directory names the session replaced on another node.
  std::optional<PresenceDirectory::Entry> replaced_elsewhere =
      pushes.SwapLogin(grant.presence_id, session_serial_);
  if (login_order.owns_lock()) login_order.unlock();  // a single node takes no order lock
  positions_.last_stored_time = grant.last_stored_time;
  positions_.store_interval = grant.store_interval;
  positions_.forward_live = grant.forward_live;
  positions_.forwarded_value = grant.forwarded_value;
  identity_.my_id = grant.my_id;
  identity_.presence_id = grant.presence_id;
  identity_.user_name = grant.name.substr(0, 31);
  BecomeKind(kLoginUser);
  Engine* net = engine();
  SessionContext* context = context_;
  const int64_t id = grant.presence_id;
  Engine::WhenSlotsReleased([net, context, replaced, replaced_elsewhere, id] {
    if (replaced) TellTakenOver(net, *replaced, id);
    if (replaced_elsewhere) context->pushes().TakeOverRemote(*replaced_elsewhere, id);
    context->registry().SendPresenceNotices(context->pushes());
  });
}

void Session::LoseLogin(int64_t presence_id) {
  if (identity_.presence_id != presence_id) return;  // logged in again as another user meanwhile
  identity_.my_id = 0;
  identity_.presence_id = 0;
  identity_.user_name.clear();
  SendReply(this, kFlagEnciphered, 0, CMD_LOGGED_IN_ELSEWHERE, 0, nullptr, 0, 0);
}

// A session is counted once, under its current kind (the registry keeps one
// kind per socket): a second login on the same connection moves it rather
// than counting it twice.
void Session::BecomeKind(int kind) {
  identity_.login_kind = kind;
  context_->registry().SetKind(Socket(), kind);
}

namespace {

// A relay from a console, with the console's slot released: one target slot
// at a time.
void Deliver(Engine* engine, PushRouter& pushes, const Relay& relay) {
  for (const Relay::Target& t : relay.targets) {
    LockedSession target =
        t.check_serial ? LockedSession(engine, t.sock, t.serial) : LockedSession(engine, t.sock);
    if (target)
      SendReply(target.get(), relay.flags, 0, relay.cmd, 0, relay.body.data(), int32_t(relay.body.size()), 0);
  }
  for (int64_t user : relay.remote_users)
    pushes.ToUser(user, relay.cmd, relay.flags, 0, relay.body.data(), int32_t(relay.body.size()));
}

}  // namespace

void Session::ApplyState(const SessionEffects& e) {
  if (e.client) {
    identity_.machine_code = e.client->machine_code;
    identity_.client_desc1 = e.client->desc1;
    identity_.client_desc2 = e.client->desc2;
    identity_.pc_flag = e.client->pc_flag;
  }
  if (e.key) {
    std::memcpy(identity_.key, e.key->key, sizeof identity_.key);
    SetKey(identity_.key);
    identity_.login_time = e.key->login_time;
  }
  if (e.kind) BecomeKind(*e.kind);
  if (e.my_id) identity_.my_id = *e.my_id;
  if (e.readonly_level) identity_.readonly_level = *e.readonly_level;
  if (e.last_command) {
    identity_.last_cmd = *e.last_command;
    identity_.last_cmd_time = Now();
  }
}

// State first (a reply may go out under the key it sets), then the run log
// and the replies, then whatever reaches beyond the session. Cancelling a
// parted reply comes before the replies, so the answer to the cancel follows
// what is left of the cancelled reply.
int Session::Apply(SessionEffects& e) {
  ApplyState(e);
  for (const std::string& line : e.log_lines) context_->run_log().Write("%s", line.c_str());
  if (e.cancel) CancelReply(e.cancel->cmd, e.cancel->request_id);
  for (const ReplyPacket& p : e.replies)
    SendReply(this, p.flags, p.part_mode, p.cmd, p.param, p.body.data(), int32_t(p.body.size()),
              p.request_id);
  if (e.hand_over) {
    DbHandOver& h = *e.hand_over;
    if (HandOverToDb(h.cmd, h.param, h.body.data(), int32_t(h.body.size()))) {
      if (h.stored_time_if_taken) positions_.last_stored_time = *h.stored_time_if_taken;
    } else {
      if (!h.log_if_refused.empty()) context_->run_log().Write("%s", h.log_if_refused.c_str());
      for (const ReplyPacket& p : h.if_refused)
        SendReply(this, p.flags, p.part_mode, p.cmd, p.param, p.body.data(), int32_t(p.body.size()),
                  p.request_id);
    }
  }
  // Keeps the own slot lock and locks one administrator slot after another;
  // administrators never lock user slots while holding their own, so this
  // order cannot deadlock.
  if (!e.forward_to_admins.empty())
    context_->pushes().ToKinds(kLoginAdmin, Socket(), CMD_COMP_SEND_STA, 1, e.forward_to_admins.data(),
                               int32_t(e.forward_to_admins.size()));
  if (e.tile) AnswerTile(this, context_->map_data(), e.tile->served, e.tile->request);
  if (e.relay && !WithOwnSlotReleased(engine(), Socket(), session_serial_,
                                      [&] { Deliver(engine(), context_->pushes(), *e.relay); }))
    return kSessionGone;
  if (e.relaunch)
    if (ServerControl* control = context_->control()) control->Relaunch();
  return kSessionGoesOn;
}
