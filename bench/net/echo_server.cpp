// The baseline for the load generator: one epoll loop per thread, no
// queues. It sends the same key challenge and answers every packet with the
// same per-packet work as the server's time query (decipher, digest check,
// digest and encipher of reply 4), written back at once. With --threads N,
// N such loops each have their own listening socket on the same port
// (SO_REUSEPORT), the kernel spreading the connections: the best a
// multi-threaded server of this protocol could do on this machine.
//
// It reads and copies no more than the server does, so that it is not made
// slower than it need be: one recv of up to 64 KiB per readiness (another
// only when that one came back full, as the server's reads), each packet
// copied once from the read into its packet buffer, a partial packet kept
// until the rest comes; a reply is sent straight from its packet buffer and
// copied aside only when the socket does not take it all.
//
// usage: kmap_echo_server PORT [--threads N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/key_challenge.h"
#include "net/packet.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"

namespace {

struct Peer {
  PacketCipher cipher;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
};

// Sends a reply at once when nothing waits before it; keeps what the socket
// did not take.
void Send(int fd, Peer& peer, Packet* skb) {
  if (!skb) return;
  const size_t size = kMsgHeadSize + size_t(skb->MsgLen());
  size_t at = 0;
  if (peer.out.empty()) {
    ssize_t n = send(fd, skb->buf, size, MSG_NOSIGNAL);
    if (n > 0) at = size_t(n);
  }
  if (at < size) peer.out.insert(peer.out.end(), skb->buf + at, skb->buf + size);
  FreePacket(skb);
}

bool Flush(int fd, Peer& peer) {
  size_t at = 0;
  while (at < peer.out.size()) {
    ssize_t n = send(fd, peer.out.data() + at, peer.out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += size_t(n);
  }
  peer.out.erase(peer.out.begin(), peer.out.begin() + at);
  return true;
}

// Answers every complete packet in `data` (behind what is kept of an
// earlier partial packet); keeps a partial packet at the end. False on a bad
// packet.
bool Answer(int fd, Peer& peer, const uint8_t* data, size_t length) {
  if (!peer.in.empty()) {  // rare: a packet cut between reads
    peer.in.insert(peer.in.end(), data, data + length);
    data = peer.in.data();
    length = peer.in.size();
  }
  size_t at = 0;
  while (length - at >= size_t(kMsgHeadSize)) {
    PacketHeader head;
    std::memcpy(&head, data + at, sizeof head);
    if (head.nMsgLen < 0 || head.nMsgLen > kMaxMsgLen || head.nPartMode) return false;
    size_t total = kMsgHeadSize + size_t(head.nMsgLen);
    if (length - at < total) break;
    Packet* skb = NewPacket(size_t(head.nMsgLen));
    std::memcpy(skb->buf, data + at, total);
    at += total;
    bool ok = CheckInboundPacket(peer.cipher, &skb);
    FreePacket(skb);
    if (!ok) return false;
    uint32_t now = uint32_t(time(nullptr));
    Send(fd, peer, BuildPacket(&peer.cipher, kFlagEnciphered, 0, CMD_GET_TIME_REPLY, 0, &now, 4, 0));
  }
  if (data == peer.in.data()) {
    peer.in.erase(peer.in.begin(), peer.in.begin() + at);
  } else {
    peer.in.assign(data + at, data + length);
  }
  return true;
}

int Listen(uint16_t port, bool reuse_port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuse_port) setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1024) != 0) {
    perror("kmap_echo_server");
    return -1;
  }
  return listener;
}

void Loop(int listener, unsigned seed) {
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, Peer> peers;
  std::vector<epoll_event> ready(1024);
  std::vector<uint8_t> chunk_buffer(65536);
  uint8_t* chunk = chunk_buffer.data();
  const size_t chunk_size = chunk_buffer.size();
  for (;;) {
    int n = epoll_wait(ep, ready.data(), int(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          Peer& peer = peers[client];
          tagKeyChallenge challenge{};
          for (char& c : challenge.szChars) c = char(65 + rand_r(&seed) % 63);
          challenge.nSlot = client;
          challenge.nTime = int32_t(time(nullptr));
          uint8_t key[kIdeaKeySize];
          DeriveKey(challenge.szChars, key);
          peer.cipher = PacketCipher(key);
          Send(client, peer,
               BuildPacket(nullptr, 0, 0, kCmdKeyChallenge, 0, &challenge, sizeof challenge, 0));
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = client;
          epoll_ctl(ep, EPOLL_CTL_ADD, client, &cev);
        }
        continue;
      }
      Peer& peer = peers[fd];
      bool closed = false;
      for (;;) {
        ssize_t got = recv(fd, chunk, chunk_size, 0);
        if (got > 0 && !Answer(fd, peer, chunk, size_t(got))) closed = true;
        if (got == 0 || (got < 0 && errno != EAGAIN)) closed = true;
        if (closed || got != ssize_t(chunk_size)) break;
      }
      if (!peer.out.empty()) Flush(fd, peer);
      if (closed) {
        close(fd);
        peers.erase(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && !strcmp(argv[2], "--threads"))) {
    fprintf(stderr, "usage: kmap_echo_server PORT [--threads N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const uint16_t port = uint16_t(atoi(argv[1]));
  const int threads = argc == 4 ? std::max(1, atoi(argv[3])) : 1;
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    int listener = Listen(port, threads > 1);
    if (listener < 0) return 1;
    loops.emplace_back(Loop, listener, unsigned(time(nullptr)) + unsigned(t));
  }
  for (std::thread& loop : loops) loop.join();
}
