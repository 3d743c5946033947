// The database hand-over: what a session hands to the database side, what
// comes back, and the queue between them.
//
// The session builds the request while its slot lock is held, pauses its
// connection and submits the request; a database thread runs it without any
// slot lock, locks the slot again and hands the reply to the session, which
// applies it and resumes (Session::FinishDbRequest). The session never sees
// the database side beyond the DbQueue interface.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/latency_histogram.h"

struct DbRequest {
  // Who asked: checked again when the reply is handed back.
  int sock = 0;
  int32_t token = 0;
  int32_t serial = 0;
  // The packet.
  uint16_t cmd = 0;
  int32_t param = 0;
  std::vector<uint8_t> body;  // the payload, followed by one zero byte
  // The session as it was at hand-over.
  int64_t my_id = 0;
  int login_kind = 0;
  int readonly_level = 0;
  uint64_t machine_code = 0;
  uint8_t pc_flag = 0;
  int client_version = 0;  // client descriptor 1 of the login record
  uint8_t key[16] = {};
  std::string peer;
  // Set by the database thread when the handler starts (seconds since 1970).
  uint32_t now = 0;
  // When the session handed it over: the start of its round-trip figures.
  LatencyClock::time_point handed_over{};

  int32_t length() const { return body.empty() ? 0 : int32_t(body.size()) - 1; }
  const uint8_t* data() const { return body.data(); }
};

// One packet for the requester.
struct ReplyPacket {
  uint16_t cmd = 0;
  uint8_t flags = 0;
  int32_t param = 0;
  std::vector<uint8_t> body;
  int32_t request_id = 0;
  uint8_t part_mode = 0;  // 1: sent in parts, cancellable by its request id
};

// A user login that succeeded: what the session takes on.
struct UserLoginGrant {
  int64_t my_id = 0;        // the account id
  int64_t presence_id = 0;  // the id the client logged in with
  std::string name;
  uint32_t last_stored_time = 0;
  int32_t store_interval = 0;
  bool forward_live = false;
  int32_t forwarded_value = 0;
};

struct DbReply {
  std::vector<ReplyPacket> packets;     // sent to the requester, in order
  std::optional<UserLoginGrant> login;  // applied before the packets are sent

  void Add(uint16_t cmd, uint8_t flags, int32_t param, const void* body = nullptr, size_t length = 0,
           int32_t request_id = 0) {
    ReplyPacket packet{cmd, flags, param, {}, request_id};
    if (length)
      packet.body.assign(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + length);
    packets.push_back(std::move(packet));
  }
};

class DbQueue {
 public:
  virtual ~DbQueue() = default;
  // Queues the request for a database thread; false (nothing queued) while
  // the database side is not connected or its queue is full. Safe to call
  // from any thread.
  virtual bool Submit(DbRequest request) = 0;
};
