// RedisClient: one connection to the cluster's Redis over hiredis.
//
// Every command goes out as an argument vector (redisCommandArgv): a value
// that came from a peer or a setting is one argument, never text spliced
// into a command line, so nothing it holds can change the command.
//
// Connect and every command are bounded by the timeout given at Connect, so
// a slow or dead Redis stalls a caller for at most that long. A command that
// fails drops the connection; the next command connects again.
//
// Thread rule: safe from any thread; one command runs at a time (an
// internal mutex), so threads that must not wait on each other keep a
// client each.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

// "host:port" as RedisAddress holds it; nullopt when it is not that form.
struct RedisEndpoint {
  std::string host;
  int port = 0;
};
std::optional<RedisEndpoint> ParseRedisAddress(const std::string& text);

class RedisClient {
 public:
  struct Reply {
    enum class Kind { kFailed, kNil, kInteger, kString, kStatus, kError, kArray };
    Kind kind = Kind::kFailed;
    long long integer = 0;
    std::string text;  // string, status or error text; the failure's cause
    std::vector<Reply> elements;
    bool ok() const { return kind != Kind::kFailed && kind != Kind::kError; }
  };

  RedisClient(RedisEndpoint endpoint, std::chrono::milliseconds timeout);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Connects now (and answers PING); false with the cause in `error`.
  bool Connect(std::string* error);
  Reply Command(const std::vector<std::string>& args);
  const RedisEndpoint& endpoint() const { return endpoint_; }

 private:
  bool ConnectLocked(std::string* error);
  void DropLocked();

  RedisEndpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // guards context_
  redisContext* context_ = nullptr;
};

// Converts one hiredis reply (not freed here).
RedisClient::Reply ConvertRedisReply(const void* reply);
