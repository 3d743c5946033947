/*
 * Sends and receives cluster pushes through Redis pub/sub. Start subscribes one hiredis connection
 * to this node's channel and the broadcast channel, then hands it to a subscriber thread. Run
 * listens on that connection and resubscribes on a fresh one whenever it breaks, until Stop.
 * Publishing uses a separate RedisClient, since a subscribed connection cannot send ordinary
 * commands. Each received record is decoded by DecodePush and passed to the receiver unless this
 * node sent it.
 */
#include "cluster/push_bus.h"

#include <hiredis/hiredis.h>
#include <poll.h>

PushBus::PushBus(RedisEndpoint endpoint, int node_id, std::chrono::milliseconds timeout)
    : endpoint_(endpoint), node_id_(node_id), timeout_(timeout), publisher_(endpoint, timeout) {}

void* PushBus::Subscribe(std::string* error) {
  // Splits the millisecond timeout into a timeval: 1500 ms gives 1 s and 500000 µs. The same value
  // bounds both the connect and every later read.
  timeval tv{static_cast<time_t>(timeout_.count() / 1000),
             static_cast<suseconds_t>(timeout_.count() % 1000 * 1000)};
  redisContext* c = redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, tv);
  if (!c || c->err) {
    if (error) *error = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, tv);
  const std::string node_channel = NodeChannel(node_id_);
  const char* argv[] = {"SUBSCRIBE", node_channel.c_str(), kBroadcastChannel};
  // Lengths are passed explicitly; 9 is the length of "SUBSCRIBE".
  const size_t lengths[] = {9, node_channel.size(), std::char_traits<char>::length(kBroadcastChannel)};
  redisAppendCommandArgv(c, 3, argv, lengths);
  // Two confirmations, one per channel, before anything published counts.
  for (int i = 0; i < 2; ++i) {
    void* reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || !reply) {
      if (error) *error = c->err ? c->errstr : "no subscription";
      redisFree(c);
      return nullptr;
    }
    freeReplyObject(reply);
  }
  return c;
}

bool PushBus::Start(Receiver receiver, std::string* error) {
  first_context_ = Subscribe(error);
  if (!first_context_) return false;
  std::string unused;
  publisher_.Connect(&unused);  // a failure here is retried at the first publish
  stop_ = false;
  subscriber_ = std::thread([this, receiver = std::move(receiver)] { Run(receiver); });
  return true;
}

void PushBus::Stop() {
  stop_ = true;
  if (subscriber_.joinable()) subscriber_.join();
}

void PushBus::Run(Receiver receiver) {
  // The connection from Start is taken over once. After a break, context is null and a new
  // subscription is made.
  void* context = first_context_;
  first_context_ = nullptr;
  while (!stop_) {
    if (!context) {
      context = Subscribe(nullptr);
      if (!context) {
        // After a failed subscribe, waits about 500 ms in 50 ms steps, checking stop_ between
        // steps so Stop is not held up.
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
    }
    Listen(context, receiver);
    redisFree(static_cast<redisContext*>(context));
    context = nullptr;
  }
}

void PushBus::Listen(void* raw, const Receiver& receiver) {
  auto* c = static_cast<redisContext*>(raw);
  while (!stop_) {
    void* reply = nullptr;
    // First drains replies already parsed in the buffer. An error means the connection is
    // unusable; returning lets Run free it and resubscribe.
    if (redisGetReplyFromReader(c, &reply) != REDIS_OK) return;
    if (!reply) {
      // Nothing whole buffered: wait a little for bytes, so Stop is seen soon.
      pollfd pfd{c->fd, POLLIN, 0};
      // The 100 ms poll bounds how long a Stop goes unseen. A timeout just loops again, while a
      // poll error or failed read ends the connection.
      const int ready = poll(&pfd, 1, 100);
      if (ready < 0) return;
      if (ready > 0 && redisBufferRead(c) != REDIS_OK) return;
      continue;
    }
    auto* r = static_cast<redisReply*>(reply);
    // A message is ["message", channel, record].
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && r->element[2]->type == REDIS_REPLY_STRING) {
      std::optional<ClusterPush> push = DecodePush(std::string(r->element[2]->str, r->element[2]->len));
      if (!push)
        ++malformed_;
      else if (push->from_node != node_id_)
        receiver(*push);
    }
    freeReplyObject(reply);
  }
}

bool PushBus::Publish(const std::string& channel, ClusterPush push) {
  // Oversized bodies are refused before sending, the same limit DecodePush enforces on receipt.
  // from_node is stamped here, so callers need not set it.
  if (push.body.size() > kMaxPushBody) return false;
  push.from_node = uint16_t(node_id_);
  RedisClient::Reply reply = publisher_.Command({"PUBLISH", channel, EncodePush(push)});
  // An integer reply is Redis's count of receivers, so a publish that reached no one still counts
  // as sent.
  return reply.kind == RedisClient::Reply::Kind::kInteger;
}

bool PushBus::PublishToNode(int node, ClusterPush push) {
  return Publish(NodeChannel(node), std::move(push));
}

bool PushBus::PublishToAll(ClusterPush push) {
  return Publish(kBroadcastChannel, std::move(push));
}
