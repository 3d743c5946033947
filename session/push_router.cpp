/*
 * Delivers pushes to sessions on this node and, once a cluster is set, publishes them to other
 * nodes over the cluster bus, while mirroring each login and logout into the cluster's presence
 * directory. A login takes OrderLogins, then the registry's swap and SwapLogin; a replaced remote
 * entry is then passed to TakeOverRemote. At a session's end ReleaseLogin decides whether the user
 * is announced offline. Deliver is the receiving side, and it uses the same slot-locked delivery
 * as local pushes.
 */
#include "session/push_router.h"

#include "foundation/run_log.h"
#include "net/connection.h"
#include "protocol/command_codes.h"
#include "session/locked_session.h"
#include "session/session.h"
#include "session/session_broadcast.h"
#include "session/session_registry.h"

PushRouter::PushRouter(Engine* engine, SessionRegistry* registry, RunLog* run_log)
    : engine_(engine), registry_(registry), run_log_(run_log) {}

std::unique_lock<std::mutex> PushRouter::OrderLogins() {
  // Without a cluster this returns a lock that owns no mutex, so callers must check owns_lock
  // before unlocking.
  if (!cluster_) return {};
  return std::unique_lock<std::mutex>(login_order_);
}

std::optional<PresenceDirectory::Entry> PushRouter::SwapLogin(int64_t user, int32_t serial) {
  if (!cluster_) return std::nullopt;
  PresenceDirectory::SwapResult result = cluster_->directory().Swap(user, serial);
  if (result.failed)
    run_log_->Write("Cluster: the online entry of user %lld was not written", (long long)user);
  // A replaced entry on this node is left to the local registry's take-over. A failed swap is
  // logged, yet its replaced entry is still used.
  if (result.replaced && result.replaced->node != cluster_->node_id()) return result.replaced;
  return std::nullopt;
}

bool PushRouter::ReleaseLogin(int64_t user, int32_t serial) {
  if (!cluster_) return true;
  // Released only while still this session's: when another node's login
  // took the user meanwhile, the user stays online.
  if (cluster_->directory().Release(user, serial)) return true;
  // Release refused: the user counts as offline only if the entry is gone or still names this node
  // and serial. If another node's login now holds it, this returns false and no offline notice
  // goes out.
  auto entry = cluster_->directory().Find(user);
  return !entry || (entry->node == cluster_->node_id() && entry->serial == serial);
}

void PushRouter::TakeOverRemote(const PresenceDirectory::Entry& replaced, int64_t user) {
  ClusterPush push;
  push.kind = PushKind::kTakeOver;
  push.user_id = user;
  push.serial = replaced.serial;
  // Without a cluster the publish counts as failed and a take-over line is logged.
  Published(cluster_ && cluster_->bus().PublishToNode(replaced.node, std::move(push)), "take-over");
}

bool PushRouter::IsOnline(int64_t user) {
  return registry_->FindUser(user).has_value() || OnlineElsewhere(user);
}

bool PushRouter::OnlineElsewhere(int64_t user) {
  if (!cluster_) return false;
  auto entry = cluster_->directory().Find(user);
  return entry && entry->node != cluster_->node_id();
}

void PushRouter::ToKinds(int kind_mask, int except_sock, uint16_t cmd, int32_t param, const void* body,
                         int32_t length, uint8_t flags) {
  SendToSessions(engine_, registry_->SocketsOfKinds(kind_mask), except_sock, kind_mask, cmd, param, body,
                 length, flags);
  if (!cluster_) return;
  ClusterPush push;
  push.kind = PushKind::kToKinds;
  push.kind_mask = uint16_t(kind_mask);
  push.cmd = cmd;
  push.param = param;
  push.flags = flags;
  const auto* bytes = static_cast<const uint8_t*>(body);
  // The body is copied only when length is positive, so a null body with length 0 sends an empty
  // body.
  if (length > 0) push.body.assign(bytes, bytes + length);
  Published(cluster_->bus().PublishToAll(std::move(push)), "broadcast");
}

bool PushRouter::ToUser(int64_t user, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                        int32_t length) {
  // Serial 0 skips the serial check, so any local session holding the user gets the packet.
  if (SendLocalToUser(user, 0, cmd, flags, param, body, length)) return true;
  if (!cluster_) return false;
  auto entry = cluster_->directory().Find(user);
  // An entry naming this node while the local registry lacks the user means the user is online
  // nowhere, so nothing is published.
  if (!entry || entry->node == cluster_->node_id()) return false;
  ClusterPush push;
  push.kind = PushKind::kToUser;
  push.user_id = user;
  // The directory's serial travels with the push, so the receiving node delivers only to that
  // exact session.
  push.serial = entry->serial;
  push.cmd = cmd;
  push.param = param;
  push.flags = flags;
  const auto* bytes = static_cast<const uint8_t*>(body);
  if (length > 0) push.body.assign(bytes, bytes + length);
  const bool ok = cluster_->bus().PublishToNode(entry->node, std::move(push));
  Published(ok, "push to a user");
  return ok;
}

bool PushRouter::SendLocalToUser(int64_t user, int32_t serial, uint16_t cmd, uint8_t flags, int32_t param,
                                 const void* body, int32_t length) {
  auto record = registry_->FindUser(user);
  if (!record || (serial != 0 && record->serial != serial)) return false;
  // The serial check keeps a packet from reaching a new session that took
  // over the socket meanwhile.
  LockedSession target{engine_, record->sock, record->serial};
  if (!target) return false;
  SendReply(target.get(), flags, 0, cmd, param, body, length, 0);
  return true;
}

void PushRouter::Deliver(const ClusterPush& push) {
  switch (push.kind) {
    case PushKind::kTakeOver: {
      auto record = registry_->FindUser(push.user_id);
      if (!record || record->serial != push.serial) return;  // ended or taken over here meanwhile
      // The user is online on the other node now: no offline notice.
      registry_->ReleaseLogin(push.user_id, record->sock, record->serial, /*announce=*/false);
      if (cluster_) cluster_->directory().ForgetOwn(push.user_id, push.serial);
      if (LockedSession session{engine_, record->sock, record->serial}) session->LoseLogin(push.user_id);
      return;
    }
    case PushKind::kToUser:
      SendLocalToUser(push.user_id, push.serial, push.cmd, push.flags, push.param, push.body.data(),
                      int32_t(push.body.size()));
      return;
    case PushKind::kToKinds:
      SendToSessions(engine_, registry_->SocketsOfKinds(push.kind_mask), -1, push.kind_mask, push.cmd,
                     push.param, push.body.data(), int32_t(push.body.size()), push.flags);
      return;
    case PushKind::kSettingsChanged:
      return;
  }
}

void PushRouter::Published(bool ok, const char* what) {
  if (!ok) run_log_->Write("Cluster: a %s push was not published to Redis", what);
}
