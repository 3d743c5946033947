// PushBus: pushes between the nodes over Redis pub/sub. Each node listens
// on its own channel ("kmap:node:<id>", pushes meant for a session there)
// and on the broadcast channel ("kmap:all"); a node ignores the broadcasts
// it sent itself.
//
// Publishing uses a client of its own with a short timeout: a publish that
// fails is logged by the caller and dropped, and never holds a command thread
// for longer than that timeout. The subscriber thread reconnects after a
// lost connection (pushes sent meanwhile are lost, as with a dropped TCP
// session) and hands each well-formed record to the receiver; malformed
// records are counted and ignored.
//
// Thread rule: Publish*, Start and Stop are safe from any thread; the
// receiver runs on the subscriber thread.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cluster/push_record.h"
#include "cluster/redis_client.h"

class PushBus {
 public:
  using Receiver = std::function<void(const ClusterPush&)>;

  PushBus(RedisEndpoint endpoint, int node_id, std::chrono::milliseconds timeout);
  ~PushBus() { Stop(); }

  // Subscribes (waits up to the timeout for the subscription) and starts the
  // subscriber thread; false when Redis cannot be reached.
  bool Start(Receiver receiver, std::string* error);
  void Stop();

  bool PublishToNode(int node, ClusterPush push);
  bool PublishToAll(ClusterPush push);

  static std::string NodeChannel(int node) { return "kmap:node:" + std::to_string(node); }
  static constexpr const char* kBroadcastChannel = "kmap:all";
  uint64_t Malformed() const { return malformed_.load(); }

 private:
  bool Publish(const std::string& channel, ClusterPush push);
  void Run(Receiver receiver);
  // One subscribed connection's life; returns when it breaks or on stop.
  void Listen(void* context, const Receiver& receiver);
  void* Subscribe(std::string* error);

  RedisEndpoint endpoint_;
  int node_id_;
  std::chrono::milliseconds timeout_;
  RedisClient publisher_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> malformed_{0};
  std::thread subscriber_;
  void* first_context_ = nullptr;  // the connection Start subscribed, handed to the thread
};
