/*
 * Holds one logged-in TCP connection to the local server and puts every public method behind the
 * single mutex lock_, so each one sends and then reads packets until it has what it needs. Ask
 * waits, up to one fixed deadline, for one reply code or the refusal code. Collect gathers every
 * packet of one code until a quiet gap. Poll drains what is waiting without blocking. Any packet
 * nobody is waiting for goes to Keep, which counts server messages and records positions for
 * Positions and TakeMessageArrivals to hand out. Sends fail until Open has connected.
 */
#include "console/admin_link.h"

#include <chrono>
#include <cstring>

#include "client/login.h"
#include "protocol/command_codes.h"
#include "protocol/login_record.h"
#include "protocol/login_results.h"
#include "protocol/message_records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Time left until the deadline, clamped at zero so that a passed deadline becomes a non-waiting
// receive. Example: with a 3000 ms deadline and 2950 ms already spent this gives 50; after 3100 ms
// it gives 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

}  // namespace

// Drops the old connection and clears the kept positions and message count first, so a new login
// never shows broadcasts from an earlier session.
std::optional<int32_t> AdminLink::Open(uint16_t port, const std::string& password, uint64_t machine_code) {
  std::lock_guard<std::mutex> guard(lock_);
  client_.Close();
  positions_.clear();
  message_arrivals_ = 0;
  if (!client_.Connect("127.0.0.1", port)) return std::nullopt;
  LoginRequest login;
  login.name = kAdminLoginName;
  login.password = password;
  login.machine_code = machine_code;
  // The console sends messages with text and extension apart, as clients
  // from this version on do.
  login.desc1 = kSplitMsgClientVersion;
  // The body uses client_.Key() and is therefore built after Connect, from the connection just
  // opened.
  const std::vector<uint8_t> body = MakeLoginBody(login, client_.Key());
  if (!SendLocked(CMD_LOGIN, 0, body)) return std::nullopt;
  const std::optional<ClientPacket> reply = client_.ReceiveCmd(CMD_LOGIN_REPLY);
  if (!reply) {
    client_.Close();
    return std::nullopt;
  }
  // Any result other than kLoginResultAdminOk closes the link but is still returned, so the caller
  // can tell a refused address from a wrong password.
  if (reply->head.nParam != kLoginResultAdminOk) client_.Close();
  return reply->head.nParam;
}

void AdminLink::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  client_.Close();
}

bool AdminLink::Connected() {
  std::lock_guard<std::mutex> guard(lock_);
  return client_.Connected();
}

// The outcome stays kNoAnswer when the deadline passes on an open link. It becomes kClosed when
// the send fails or a receive fails for any reason other than a timeout.
AdminLink::Answer AdminLink::Ask(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
                                 uint16_t reply, int timeout_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  Answer answer;
  if (!SendLocked(cmd, param, body)) {
    answer.outcome = Outcome::kClosed;
    return answer;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The deadline is set once, so broadcasts arriving meanwhile do not stretch the total wait;
    // each pass receives only for the time that is left.
    std::optional<ClientPacket> packet = client_.Receive(RemainingMs(deadline));
    if (!packet) {
      if (client_.LastStatus() != KmClient::Status::kTimeout) {
        client_.Close();
        answer.outcome = Outcome::kClosed;
      }
      return answer;
    }
    if (packet->head.nCmd == reply || packet->head.nCmd == CMD_READONLY_REFUSED) {
      answer.outcome = packet->head.nCmd == reply ? Outcome::kReply : Outcome::kRefused;
      // A position reply is also worth keeping as the user's latest.
      if (packet->head.nCmd == CMD_COMP_SEND_STA) Keep(*packet);
      answer.packet = std::move(*packet);
      return answer;
    }
    // Broadcasts, and late replies to earlier requests, are kept, and the wait goes on.
    Keep(*packet);
  }
}

bool AdminLink::Tell(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body) {
  std::lock_guard<std::mutex> guard(lock_);
  return SendLocked(cmd, param, body);
}

// The caller must already hold lock_. last_sent_ moves only on a successful send, and Poll's
// keep-alive timing depends on it.
bool AdminLink::SendLocked(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body) {
  if (!client_.Connected() || !client_.Send(cmd, param, body.data(), body.size())) return false;
  last_sent_ = Clock::now();
  return true;
}

std::vector<ClientPacket> AdminLink::Collect(uint16_t cmd, int32_t param, const std::vector<uint8_t>& body,
                                             uint16_t reply, int quiet_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ClientPacket> packets;
  if (!SendLocked(cmd, param, body)) return packets;
  for (;;) {
    // Each receive waits quiet_ms afresh, so a steady stream of packets keeps Collect reading, and
    // it returns whatever it gathered once a gap comes.
    std::optional<ClientPacket> packet = client_.Receive(quiet_ms);
    if (!packet) {
      if (client_.LastStatus() != KmClient::Status::kTimeout) client_.Close();
      return packets;
    }
    if (packet->head.nCmd == reply)
      packets.push_back(std::move(*packet));
    else
      Keep(*packet);
  }
}

// The answer to the keep-alive query may arrive only at a later Poll; Keep reads it and drops it.
bool AdminLink::Poll() {
  std::lock_guard<std::mutex> guard(lock_);
  // Its answer (4) is read and dropped with the broadcasts.
  if (client_.Connected() && Clock::now() - last_sent_ > std::chrono::seconds(kKeepAliveSeconds))
    SendLocked(CMD_GET_TIME, 0, {});
  while (client_.Connected()) {
    std::optional<ClientPacket> packet = client_.Receive(0);
    if (packet) {
      Keep(*packet);
      continue;
    }
    // A timeout status from Receive(0) only means nothing is waiting; any other failure closes the
    // link.
    if (client_.LastStatus() != KmClient::Status::kTimeout) client_.Close();
    break;
  }
  return client_.Connected();
}

// Returns a copy, so the caller can read it without holding lock_.
std::map<int64_t, AdminLink::Position> AdminLink::Positions() {
  std::lock_guard<std::mutex> guard(lock_);
  return positions_;
}

int AdminLink::TakeMessageArrivals() {
  std::lock_guard<std::mutex> guard(lock_);
  // Reading and resetting under one lock means no arrival is counted twice or lost between the two
  // steps.
  const int arrivals = message_arrivals_;
  message_arrivals_ = 0;
  return arrivals;
}

void AdminLink::KeepPoint(int64_t user_id, const tagPositionPoint& point) {
  Position& kept = positions_[user_id];
  // A stored point with a later lltime wins; an equal time is replaced. A user_id of 0 marks an
  // entry the map has only just created. Example: with 200 stored, 150 is dropped and 200 replaces
  // it.
  if (kept.user_id != 0 && kept.point.lltime > point.lltime) return;
  kept.user_id = user_id;
  kept.point = point;
}

void AdminLink::Keep(const ClientPacket& packet) {
  const std::vector<uint8_t>& body = packet.body;
  if (packet.head.nCmd == CMD_SRV_MSG) {
    ++message_arrivals_;
    return;
  }
  if (packet.head.nCmd != CMD_COMP_SEND_STA || body.size() < sizeof(tagLatestStaHeader)) return;
  // A live report {user id, track value, 0, report} and the latest-positions
  // reply {user id, count, 0, points} share the code and the head; either
  // way what follows the head are 40-byte positions of that user.
  int64_t user_id;
  std::memcpy(&user_id, body.data(), sizeof user_id);
  // Only whole points are taken. With 40-byte points, a body holding the head plus 90 bytes yields
  // two points and drops the last 10 bytes.
  for (size_t at = sizeof(tagLatestStaHeader); at + sizeof(tagPositionPoint) <= body.size();
       at += sizeof(tagPositionPoint)) {
    tagPositionPoint point;
    std::memcpy(&point, body.data() + at, sizeof point);
    std::memset(point.zero, 0, sizeof point.zero);  // the report's client bytes are no position
    KeepPoint(user_id, point);
  }
}
