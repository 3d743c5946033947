/*
 * Keeps one Redis key per online user, valued "<node>:<serial>", and changes it only through Lua
 * scripts run with EVAL, so each read-and-write is one step on the server. Swap records the user
 * in own_, the local map of entries this node holds; Release and ForgetOwn remove entries from it.
 * RefreshOwn renews the TTL of what remains and forgets any entry whose key now holds a different
 * value.
 */
#include "cluster/presence_directory.h"

#include <charconv>

namespace {

// KEYS[1] the user's key; ARGV[1] the new value, ARGV[2] the TTL. Returns
// the value it replaced (nil when none), in one step.
constexpr const char* kSwapScript =
    "local old = redis.call('GET', KEYS[1]) "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) "
    "return old";
// Deletes the key only while it holds ARGV[1].
constexpr const char* kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// Renews the TTL only while the key holds ARGV[1].
constexpr const char* kRefreshScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('EXPIRE', KEYS[1], ARGV[2]) end "
    "return 0";

// Succeeds only when the whole text parses as a T, so "12x" fails.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

PresenceDirectory::PresenceDirectory(RedisClient* redis, int node_id, int ttl_seconds)
    : redis_(redis), node_id_(node_id), ttl_seconds_(ttl_seconds) {}

std::string PresenceDirectory::Key(int64_t user_id) {
  return "kmap:online:" + std::to_string(user_id);
}

// For example, node 3 and serial 17 give "3:17".
std::string PresenceDirectory::Value(int32_t serial) const {
  return std::to_string(node_id_) + ":" + std::to_string(serial);
}

// Splits at the first colon. "3:17" gives node 3 and serial 17, while "3:1:2" fails because each
// side must parse in full.
std::optional<PresenceDirectory::Entry> PresenceDirectory::ParseValue(const std::string& value) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return std::nullopt;
  Entry entry;
  std::string_view text(value);
  if (!ParseNumber(text.substr(0, colon), &entry.node) || !ParseNumber(text.substr(colon + 1), &entry.serial))
    return std::nullopt;
  return entry;
}

PresenceDirectory::SwapResult PresenceDirectory::Swap(int64_t user_id, int32_t serial) {
  RedisClient::Reply reply =
      redis_->Command({"EVAL", kSwapScript, "1", Key(user_id), Value(serial), std::to_string(ttl_seconds_)});
  SwapResult result;
  // When the reply is not ok, nothing is recorded in own_, so a failed swap is never refreshed.
  if (!reply.ok()) {
    result.failed = true;
    return result;
  }
  {
    std::lock_guard lock(own_mutex_);
    // Recorded even when the key was empty, so the refresh thread starts keeping it alive; a later
    // Swap for the same user overwrites the serial.
    own_[user_id] = serial;
  }
  // Only a string reply means a previous value existed; nil leaves replaced empty. A previous
  // value equal to this very session (same node and serial) is not a predecessor, so it is
  // dropped.
  if (reply.kind == RedisClient::Reply::Kind::kString) {
    result.replaced = ParseValue(reply.text);
    if (result.replaced && *result.replaced == Entry{node_id_, serial}) result.replaced.reset();
  }
  return result;
}

bool PresenceDirectory::Release(int64_t user_id, int32_t serial) {
  // Forgotten locally first, whatever Redis answers, so the refresh thread stops renewing it even
  // if the delete fails.
  ForgetOwn(user_id, serial);
  RedisClient::Reply reply = redis_->Command({"EVAL", kReleaseScript, "1", Key(user_id), Value(serial)});
  return reply.kind == RedisClient::Reply::Kind::kInteger && reply.integer == 1;
}

std::optional<PresenceDirectory::Entry> PresenceDirectory::Find(int64_t user_id) {
  RedisClient::Reply reply = redis_->Command({"GET", Key(user_id)});
  if (reply.kind != RedisClient::Reply::Kind::kString) return std::nullopt;
  return ParseValue(reply.text);
}

void PresenceDirectory::ForgetOwn(int64_t user_id, int32_t serial) {
  std::lock_guard lock(own_mutex_);
  auto it = own_.find(user_id);
  if (it != own_.end() && it->second == serial) own_.erase(it);
}

int PresenceDirectory::RefreshOwn(RedisClient* via) {
  RedisClient* redis = via ? via : redis_;
  std::map<int64_t, int32_t> own;
  {
    std::lock_guard lock(own_mutex_);
    own = own_;
  }
  int renewed = 0;
  // Iterates over a copy taken under the lock, so Swap and Release are not held up while each
  // entry's command runs. An entry released meanwhile finds its key gone or changed, and the
  // script returns 0.
  for (const auto& [user_id, serial] : own) {
    RedisClient::Reply reply = redis->Command(
        {"EVAL", kRefreshScript, "1", Key(user_id), Value(serial), std::to_string(ttl_seconds_)});
    if (reply.kind == RedisClient::Reply::Kind::kInteger && reply.integer == 1)
      ++renewed;
    else if (reply.ok())
      ForgetOwn(user_id, serial);  // another node's login has it now
  }
  return renewed;
}
