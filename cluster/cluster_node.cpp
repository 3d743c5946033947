/*
 * Owns two Redis clients, the presence directory and the push bus. Start connects the command
 * client, subscribes the bus, then starts the refresh thread, which renews this node's entries
 * over its own client. Stop joins the refresh thread first, then stops the bus.
 */
#include "cluster/cluster_node.h"

ClusterNode::ClusterNode(RedisEndpoint endpoint, int node_id, int ttl_seconds)
    : node_id_(node_id),
      redis_(endpoint, kTimeout),
      refresher_redis_(endpoint, kTimeout),
      directory_(&redis_, node_id, ttl_seconds),
      bus_(endpoint, node_id, kTimeout) {}

bool ClusterNode::Start(PushBus::Receiver receiver, std::string* error) {
  if (!redis_.Connect(error)) return false;
  if (!bus_.Start(std::move(receiver), error)) return false;
  refresher_ = std::thread([this] { RefreshLoop(); });
  return true;
}

void ClusterNode::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  bus_.Stop();
}

void ClusterNode::RefreshLoop() {
  // A third of the TTL in milliseconds, using integer division: a TTL of 30 s gives 10 s, and a
  // TTL of 1 s gives 333 ms.
  const auto period = std::chrono::milliseconds(directory_.ttl_seconds() * 1000 / 3);
  std::unique_lock lock(stop_mutex_);
  // The predicate makes wait_for return true as soon as stopping_ is set, so Stop wakes the loop
  // at once rather than after a full period. The lock is released around the refresh, so setting
  // the flag never waits on Redis.
  while (!stop_cv_.wait_for(lock, period, [this] { return stopping_; })) {
    lock.unlock();
    directory_.RefreshOwn(&refresher_redis_);
    lock.lock();
  }
}
