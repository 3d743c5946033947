// Load generator: N connections, each with one enciphered time query (3) in
// flight at a time, sent again as soon as its reply (4) arrives. Reports
// round trips per second and the latency percentiles.
//
// Every reply is checked: enciphered, its digest right (the reader checks it
// while deciphering), a 4 reply with a 4-byte time within two seconds of
// this machine's clock. A bad reply, a closed connection or a query left
// without a reply for --timeout seconds (default 2) is a failure; that
// connection stops, and any failure makes the exit status 1.
//
// usage: kmap_net_load --port P [--conns N] [--seconds S] [--warmup S] [--timeout S] [--label TEXT]
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/km_client.h"
#include "net/packet.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

// One per connection: reader keeps received bytes until a whole packet is there, sent_at is when
// the query now in flight was sent (for both latency and the stall check), and dead, set only by
// fail, makes the loop skip the connection's events.
struct Connection {
  std::unique_ptr<KmClient> client;
  PacketReader reader;
  Clock::time_point sent_at;
  bool dead = false;
};

struct Options {
  int port = 0;
  int conns = 100;
  double seconds = 5;
  double warmup = 1;
  double timeout = 2;
  std::string label = "server";
};

// Flags are read in pairs and unknown keys are ignored; a flag with no value after it is dropped
// by the loop bound, and a port that atoi cannot read becomes 0, which main answers with the usage
// line.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port")
      o.port = atoi(value);
    else if (key == "--conns")
      o.conns = atoi(value);
    else if (key == "--seconds")
      o.seconds = atof(value);
    else if (key == "--warmup")
      o.warmup = atof(value);
    else if (key == "--timeout")
      o.timeout = atof(value);
    else if (key == "--label")
      o.label = value;
  }
  return o;
}

// A partial send counts as a failure here because the rest of the packet is not kept anywhere;
// sent_at is stamped after the send whether or not it worked.
bool SendQuery(Connection& c) {
  Packet* skb = BuildPacket(&c.client->Cipher(), kFlagEnciphered, 0, CMD_GET_TIME, 0, nullptr, 0, 0);
  size_t size = kMsgHeadSize + size_t(skb->MsgLen());
  ssize_t n = send(c.client->Fd(), skb->buf, size, MSG_NOSIGNAL);
  FreePacket(skb);
  c.sent_at = Clock::now();
  return n == ssize_t(size);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (o.port <= 0) {
    fprintf(stderr,
            "usage: kmap_net_load --port P [--conns N] [--seconds S] [--warmup S] [--timeout S] [--label "
            "TEXT]\n");
    return 2;
  }
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft open-file limit to the hard one so that large --conns counts can open their
  // sockets.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<Connection> conns(o.conns);
  int ep = epoll_create1(0);
  for (int i = 0; i < o.conns; ++i) {
    conns[i].client = std::make_unique<KmClient>();
    if (!conns[i].client->Connect("127.0.0.1", uint16_t(o.port))) {
      fprintf(stderr, "kmap_net_load: connection %d failed\n", i);
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index into conns identifies the connection on each event; conns is sized once, so the
    // index stays valid.
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].client->Fd(), &ev);
  }
  for (auto& c : conns) SendQuery(c);

  // With --warmup 1 and --seconds 5 the loop runs 6 seconds, and only replies that arrive in the
  // last 5 are counted.
  auto start = Clock::now();
  auto measure_from =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  auto end =
      measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<uint32_t> latencies_us;
  latencies_us.reserve(4 << 20);
  long failures = 0;
  std::string first_error;
  // Removing the descriptor from epoll stops a dead connection from waking the loop; the socket
  // itself stays open.
  auto fail = [&](Connection& c, const char* why) {
    if (first_error.empty()) first_error = why;
    ++failures;
    c.dead = true;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.client->Fd(), nullptr);
  };
  const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  // The first stall check runs at once, then at most every 100 ms; the 100 ms epoll_wait timeout
  // lets it run even when no traffic arrives.
  auto next_stall_check = start;
  std::vector<epoll_event> ready(1024);
  uint8_t chunk[65536];
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    // A connection whose query has waited longer than the timeout stalled.
    if (now >= next_stall_check) {
      for (Connection& c : conns)
        if (!c.dead && now - c.sent_at > timeout) fail(c, "a query got no reply in time");
      next_stall_check = now + std::chrono::milliseconds(100);
    }
    int n = epoll_wait(ep, ready.data(), int(ready.size()), 100);
    for (int i = 0; i < n; ++i) {
      Connection& c = conns[ready[i].data.u32];
      if (c.dead) continue;
      ssize_t got = recv(c.client->Fd(), chunk, sizeof chunk, 0);
      if (got <= 0) {
        fail(c, got == 0 ? "the server closed a connection" : "a read failed");
        continue;
      }
      c.reader.Feed(chunk, size_t(got));
      ClientPacket packet;
      PacketReader::Result result;
      // Every whole packet is handled, and each good reply sends the next query at once, so one
      // query per connection stays in flight.
      while ((result = c.reader.Next(c.client->Cipher(), &packet)) == PacketReader::Result::kPacket) {
        auto done = Clock::now();
        uint32_t at = 0;
        // The time is read only from a 4-byte body; otherwise at stays 0 and the size check below
        // rejects the reply.
        if (packet.body.size() == sizeof at) std::memcpy(&at, packet.body.data(), sizeof at);
        // With a server time of 1000 and a local clock of 1002 the skew is -2 and passes; -3
        // fails.
        const long skew = long(at) - long(time(nullptr));
        if (packet.head.nCmd != CMD_GET_TIME_REPLY || !(packet.wire_flag & kFlagEnciphered) ||
            packet.body.size() != sizeof at || skew < -2 || skew > 2) {
          fail(c, "a reply is not an enciphered 4 with the time");
          break;
        }
        if (done >= measure_from && done < end)
          latencies_us.push_back(
              uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(done - c.sent_at).count()));
        if (!SendQuery(c)) {
          fail(c, "a query could not be sent");
          break;
        }
      }
      // The dead check keeps a reply that already failed inside the loop from being counted twice.
      if (result == PacketReader::Result::kInvalid && !c.dead) fail(c, "a reply fails its digest or framing");
    }
  }
  // A run with neither round trips nor failures still exits with status 1.
  if (latencies_us.empty() && failures == 0) {
    first_error = "no round trip in the measured window";
    ++failures;
  }
  if (failures)
    fprintf(stderr, "kmap_net_load %s: %ld failures; first: %s\n", o.label.c_str(), failures,
            first_error.c_str());
  std::sort(latencies_us.begin(), latencies_us.end());
  // Takes the element at floor(p times the count), capped at the last one: with 1000 samples p99
  // is index 990.
  auto pct = [&](double p) {
    return latencies_us.empty()
               ? 0u
               : latencies_us[std::min(latencies_us.size() - 1, size_t(p * latencies_us.size()))];
  };
  // The rate uses the requested measuring time, not the time the loop actually ran.
  double rps = double(latencies_us.size()) / o.seconds;
  printf("%s conns=%d seconds=%.1f roundtrips=%zu rps=%.0f p50_us=%u p99_us=%u failures=%ld\n",
         o.label.c_str(), o.conns, o.seconds, latencies_us.size(), rps, pct(0.50), pct(0.99), failures);
  return failures ? 1 : 0;
}
