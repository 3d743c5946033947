// ClusterNode: this node's link to the cluster's Redis: the presence
// directory, the push bus and the thread that keeps this node's presence
// entries alive (a refresh every third of the TTL, so an entry outlives at
// most two missed refreshes and dies with the node).
//
// Made only when ClusterNodeId > 0; a single server has none and never
// touches Redis. Start fails, with the cause, when Redis cannot be reached.
//
// Thread rule: every method is safe from any thread; the receiver runs on
// the bus's subscriber thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster/presence_directory.h"
#include "cluster/push_bus.h"
#include "cluster/redis_client.h"

class ClusterNode {
 public:
  // Commands on a command thread wait at most this long for Redis.
  static constexpr std::chrono::milliseconds kTimeout{1000};

  ClusterNode(RedisEndpoint endpoint, int node_id, int ttl_seconds);
  ~ClusterNode() { Stop(); }

  bool Start(PushBus::Receiver receiver, std::string* error);
  void Stop();

  int node_id() const { return node_id_; }
  PresenceDirectory& directory() { return directory_; }
  PushBus& bus() { return bus_; }

 private:
  void RefreshLoop();

  int node_id_;
  RedisClient redis_;
  RedisClient refresher_redis_;  // the refresh never waits behind a command thread
  PresenceDirectory directory_;
  PushBus bus_;
  std::mutex stop_mutex_;  // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread refresher_;
};
