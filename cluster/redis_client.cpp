/*
 * Wraps one hiredis connection guarded by mutex_. Connect and Command take the lock, and the
 * helpers ending in Locked expect it to be held. Command connects lazily while context_ is null
 * and sends its arguments through redisCommandArgv with explicit lengths. It copies the reply tree
 * into a Reply with ConvertRedisReply before freeing the hiredis object. A failed connect or a
 * null reply leaves context_ null, so the next Command connects again.
 */
#include "cluster/redis_client.h"

#include <hiredis/hiredis.h>

#include <charconv>

std::optional<RedisEndpoint> ParseRedisAddress(const std::string& text) {
  // Splitting at the last colon keeps colons in the host, so "a:b:6379" gives host "a:b" and port
  // 6379. An empty host or an empty port is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  RedisEndpoint endpoint;
  endpoint.host = text.substr(0, colon);
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, endpoint.port);
  // The digits must run to the end of the text, so "h:80x" is refused, and the port must lie in 1
  // to 65535.
  if (ec != std::errc() || end != last || endpoint.port <= 0 || endpoint.port > 65535) return std::nullopt;
  return endpoint;
}

RedisClient::Reply ConvertRedisReply(const void* raw) {
  using Reply = RedisClient::Reply;
  using Kind = Reply::Kind;
  const auto* reply = static_cast<const redisReply*>(raw);
  Reply out;
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      out.kind = Kind::kNil;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Kind::kInteger;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = reply->type == REDIS_REPLY_STRING   ? Kind::kString
                 : reply->type == REDIS_REPLY_STATUS ? Kind::kStatus
                                                     : Kind::kError;
      // Copying by length keeps any zero bytes inside the text.
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Kind::kArray;
      for (size_t i = 0; i < reply->elements; ++i)
        out.elements.push_back(ConvertRedisReply(reply->element[i]));
      break;
    default:
      out.kind = Kind::kFailed;
      out.text = "unexpected reply type";
  }
  return out;
}

RedisClient::RedisClient(RedisEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

RedisClient::~RedisClient() {
  std::lock_guard lock(mutex_);
  DropLocked();
}

bool RedisClient::Connect(std::string* error) {
  std::lock_guard lock(mutex_);
  DropLocked();
  return ConnectLocked(error);
}

bool RedisClient::ConnectLocked(std::string* error) {
  // Splits the timeout into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(timeout_.count() / 1000),
             static_cast<suseconds_t>(timeout_.count() % 1000 * 1000)};
  context_ = redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, tv);
  if (!context_ || context_->err) {
    if (error) *error = context_ ? context_->errstr : "out of memory";
    DropLocked();
    return false;
  }
  // Applies the same bound to every later read and write on the socket, not only to the connect.
  redisSetTimeout(context_, tv);
  auto* pong = static_cast<redisReply*>(redisCommand(context_, "PING"));
  const bool ok = pong && pong->type == REDIS_REPLY_STATUS;
  if (!ok && error) *error = context_->err ? context_->errstr : "no answer to PING";
  if (pong) freeReplyObject(pong);
  if (!ok) DropLocked();
  return ok;
}

void RedisClient::DropLocked() {
  if (context_) redisFree(context_);
  context_ = nullptr;
}

RedisClient::Reply RedisClient::Command(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  Reply out;
  // On a connect failure out keeps kind kFailed, with the cause in text.
  if (!context_ && !ConnectLocked(&out.text)) return out;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply =
      static_cast<redisReply*>(redisCommandArgv(context_, int(argv.size()), argv.data(), lengths.data()));
  if (!reply) {
    // out.kind is still kFailed here, so ok() is false.
    out.text = context_->errstr;
    DropLocked();  // the stream is out of step after a failure: start afresh
    return out;
  }
  out = ConvertRedisReply(reply);
  freeReplyObject(reply);
  return out;
}
