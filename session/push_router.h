// PushRouter: the one place that decides whether a push goes to a session
// on this node or over the cluster's Redis to another node, and that keeps
// the cluster's presence directory in step with the local login map.
//
// Without a cluster (ClusterNodeId 0, no ClusterNode set) every call is the
// local delivery it always was and Redis is never touched.
//
// In cluster mode:
// - a login swaps the user's directory entry (PresenceDirectory::Swap); a
//   replaced entry on another node gets a take-over push there, and that
//   node tells exactly that session 704;
// - a session's end releases the entry only while it is still its own, and
//   announces the user offline only then;
// - a push to a user not logged in here goes to the node the directory
//   names; a push to sessions by kind (presence, live positions, messages
//   to the consoles) goes to the local sessions and to every other node.
// The receiving node delivers with the same slot locking (LockedSession)
// as a local push.
//
// Thread rule: safe from any thread. Callers of ToKinds, ToUser and
// TakeOverRemote hold no slot lock (ToKinds: at most their own slot, as
// SendToSessions allows); Redis calls are bounded by the cluster client's
// timeout, and a failed publish is written to the run log and dropped.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "cluster/cluster_node.h"
#include "net/packet_header.h"

class Engine;
class RunLog;
class SessionRegistry;

class PushRouter {
 public:
  PushRouter(Engine* engine, SessionRegistry* registry, RunLog* run_log);

  // Set once before the port opens; null (the default) for a single node.
  void SetCluster(ClusterNode* cluster) { cluster_ = cluster; }
  ClusterNode* cluster() const { return cluster_; }

  // Held (in cluster mode) around a login's two swaps, the local map's and
  // the directory's, so that two logins of one user on this node swap both
  // in the same order: otherwise the directory could keep the session that
  // the local map replaced. Unlocked without a cluster.
  std::unique_lock<std::mutex> OrderLogins();
  // The directory side of a login by (`user`, `serial`): the replaced
  // session when it lives on another node. Nothing without a cluster.
  std::optional<PresenceDirectory::Entry> SwapLogin(int64_t user, int32_t serial);
  // The directory side of a session giving up `user`: true when the user
  // should be announced offline (always without a cluster).
  bool ReleaseLogin(int64_t user, int32_t serial);
  // Tells the node of `replaced` that its session lost `user` to a newer login.
  void TakeOverRemote(const PresenceDirectory::Entry& replaced, int64_t user);

  // Online here or, in cluster mode, on any node.
  bool IsOnline(int64_t user);
  // True when `user` is logged in on another node (never without a cluster).
  bool OnlineElsewhere(int64_t user);

  // Sends to every session whose login kind is in `kind_mask` but
  // `except_sock`, here and on every other node.
  void ToKinds(int kind_mask, int except_sock, uint16_t cmd, int32_t param, const void* body, int32_t length,
               uint8_t flags = kFlagEnciphered);
  // Sends to the session of `user`, here or where the directory places it;
  // false when the user is online nowhere (or the publish failed).
  bool ToUser(int64_t user, uint16_t cmd, uint8_t flags, int32_t param, const void* body, int32_t length);

  // Delivers a push another node sent (the bus's receiver, on its thread).
  // Settings changes are not handled here: the host reloads them.
  void Deliver(const ClusterPush& push);

 private:
  bool SendLocalToUser(int64_t user, int32_t serial, uint16_t cmd, uint8_t flags, int32_t param,
                       const void* body, int32_t length);
  void Published(bool ok, const char* what);

  Engine* engine_;
  SessionRegistry* registry_;
  RunLog* run_log_;
  ClusterNode* cluster_ = nullptr;
  std::mutex login_order_;  // see OrderLogins
};
