// PresenceDirectory: who is online where, shared by every node on Redis.
//
// One key per logged-in user, "kmap:online:<user id>", holding
// "<node id>:<session serial>" with a time to live. The node that holds a
// user's session refreshes the entry (RefreshOwn, every third of the TTL),
// so the entries of a node that dies expire with it.
//
// A login swaps the entry in one atomic step that returns the entry it
// replaced (a script: GET then SET EX), so of two logins racing on two nodes
// each sees exactly one predecessor and exactly that session is told 704.
// Release removes the entry only while it is still the same session's (a
// script compares first): a session that was taken over never deletes its
// successor's entry.
//
// Thread rule: safe from any thread (the client serialises the commands;
// the set of own entries has its own lock).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cluster/redis_client.h"

class PresenceDirectory {
 public:
  struct Entry {
    int node = 0;
    int32_t serial = 0;
    bool operator==(const Entry&) const = default;
  };
  // What a swap found: `replaced` is the entry it took over (none when the
  // user was offline); `failed` means Redis did not answer.
  struct SwapResult {
    std::optional<Entry> replaced;
    bool failed = false;
  };

  PresenceDirectory(RedisClient* redis, int node_id, int ttl_seconds);

  SwapResult Swap(int64_t user_id, int32_t serial);
  // True when the entry was this node's session `serial` and is gone now.
  bool Release(int64_t user_id, int32_t serial);
  std::optional<Entry> Find(int64_t user_id);
  // Forgets a local entry that another node's login took over (it is
  // theirs now: this node stops refreshing it).
  void ForgetOwn(int64_t user_id, int32_t serial);
  // Renews the TTL of every entry this node still holds; returns how many.
  // `via` sends the commands (the refresh thread's own client), else the
  // directory's client.
  int RefreshOwn(RedisClient* via = nullptr);

  int node_id() const { return node_id_; }
  int ttl_seconds() const { return ttl_seconds_; }
  static std::string Key(int64_t user_id);
  static std::optional<Entry> ParseValue(const std::string& value);

 private:
  std::string Value(int32_t serial) const;

  RedisClient* redis_;
  int node_id_;
  int ttl_seconds_;
  std::mutex own_mutex_;            // guards own_
  std::map<int64_t, int32_t> own_;  // user id -> serial held here
};
