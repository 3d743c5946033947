// AdminLink: the administration page's one connection to the server, as an
// administrator, over the server's own TCP port.
//
// The page never talks to the database or the session tables itself: every
// view is an administrators' command sent here, so the server applies the
// same rules to the page as to any remote console (a read-only
// administrator is refused changes by the server, with 164). Broadcasts
// that arrive between replies (live positions, messages sent to the server)
// are kept for the page's next poll.
//
// Thread rule: every method is safe from any thread; one lock serialises
// them, so one request is on the wire at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/km_client.h"
#include "protocol/position_records.h"

class AdminLink {
 public:
  // A position as it last arrived for a user, live or asked for.
  struct Position {
    int64_t user_id = 0;
    tagPositionPoint point{};
  };
  enum class Outcome { kReply, kRefused, kNoAnswer, kClosed };
  struct Answer {
    Outcome outcome = Outcome::kNoAnswer;
    ClientPacket packet;
  };

  AdminLink() = default;
  AdminLink(const AdminLink&) = delete;
  AdminLink& operator=(const AdminLink&) = delete;

  // Connects to 127.0.0.1:`port` and logs in as the administrator with
  // `password` (the full or the read-only one). Returns the login result
  // (kLoginResultAdminOk on success) or nullopt when the server did not
  // answer. The password is used for the proof only and not kept.
  std::optional<int32_t> Open(uint16_t port, const std::string& password, uint64_t machine_code);
  void Close();
  bool Connected();

  // Sends a request and waits up to `timeout_ms` for a packet with code
  // `reply` (or 164 when the server refused it). Packets of other codes that
  // arrive meanwhile are kept as broadcasts.
  Answer Ask(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body, uint16_t reply,
             int timeout_ms = 3000);
  // Sends a request that has no answer of its own.
  bool Tell(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body);
  // Sends a request whose answer is a run of packets with code `reply` and
  // no end marker: collects them until none came for `quiet_ms`.
  std::vector<ClientPacket> Collect(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
                                    uint16_t reply, int quiet_ms = 400);
  // Reads what has arrived without waiting; false once the server closed
  // the connection. When nothing was sent for kKeepAliveSeconds it sends a
  // time query, so that the server's idle reaper leaves an open page's
  // connection alone.
  bool Poll();
  static constexpr int kKeepAliveSeconds = 60;

  // The newest position seen for each user.
  std::map<int64_t, Position> Positions();
  // How many messages to the server arrived since the last call.
  int TakeMessageArrivals();

 private:
  // Sends under lock_ and notes the time.
  bool SendLocked(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body);
  // Keeps what a broadcast tells (under lock_).
  void Keep(const ClientPacket& packet);
  void KeepPoint(int64_t user_id, const tagPositionPoint& point);

  std::mutex lock_;
  KmClient client_;
  std::map<int64_t, Position> positions_;
  int message_arrivals_ = 0;
  std::chrono::steady_clock::time_point last_sent_;
};
