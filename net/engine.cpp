#include "net/engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "crypto/random_id.h"
#include "foundation/diag_log.h"
#include "net/connection.h"
#include "net/packet_codec.h"

namespace {

EngineLimits LimitsWithIdle(uint32_t idle_seconds) {
  EngineLimits limits;
  limits.idle_seconds = idle_seconds;
  limits.prelogin_idle_seconds = idle_seconds;
  return limits;
}

}  // namespace

Engine::Engine(ConnectionFactory factory, uint32_t idle_seconds)
    : Engine(std::move(factory), LimitsWithIdle(idle_seconds)) {}

Engine::Engine(ConnectionFactory factory, const EngineLimits& limits)
    : limits_(limits), factory_(std::move(factory)) {
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  uint8_t seed[4];
  std::memcpy(seed, &now, 4);
  MixRandomPool(seed);
}

Engine::~Engine() {
  Stop();
}

bool Engine::Prepare() {
  slots_.Reset();
  return poller_.Open(limits_.workers);
}

// ---- start and stop ----

bool Engine::Start(uint16_t port) {
  if (Running()) return true;
  if (!Prepare()) return false;
  queues_.Reset();
  poller_.DrainWake();
  if (!acceptor_.Start(port ? port : kDefaultPort,
                       [this](int sock, uint32_t peer) { AcceptOne(sock, peer); })) {
    Stop();
    return false;
  }
  auto running = [this] { return Running(); };
  const int workers = poller_.SetCount();
  queues_.Start(workers, running);
  for (int i = 0; i < workers; ++i) receive_threads_.emplace_back(&Engine::ReceiveThread, this, i);
  reaper_.Start(running);
  return true;
}

void Engine::Stop() {
  acceptor_.StopListening();
  // Every thread sees Running() false now; wake the waits, then join.
  poller_.Wake();
  queues_.Stop();
  reaper_.Stop();
  acceptor_.Join();
  for (std::thread& t : receive_threads_)
    if (t.joinable()) t.join();
  receive_threads_.clear();
  // Only now: a handler that has released its slot lock (a relay, a
  // settings write) may still be running until its worker is joined, and
  // its connection must outlive it.
  slots_.ForEachConnection([] { return true; }, [](Connection* connection) { connection->Close(); });
}

// ---- the accept thread's hand-over ----

void Engine::AcceptOne(int sock, uint32_t peer) {
  if (slots_.Get(sock)) {
    WriteLog(kLogError, "Error,hClientFd is in use");
    close(sock);
    return;
  }
  // A load balancer's connection is counted against its client's address
  // once its header has named it.
  const bool proxied = limits_.ExpectsProxyHeader(peer);
  if (!acceptor_.Admit(sock, peer, !proxied)) {
    close(sock);
    return;
  }
  Connection* connection = factory_ ? factory_() : nullptr;
  Packet* accepted = proxied ? nullptr : NewPacket(0);
  if (!connection || (!proxied && !accepted)) {
    delete connection;
    FreePacket(accepted);
    close(sock);
    caps().Release(peer, !proxied);
    WriteLog(kLogError, "Error,new pConnection()");
    return;
  }
  // Replies are written whole; Nagle's algorithm would only hold the second
  // of two replies (702 then 714) back until the peer's delayed ACK.
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connection->Attach(this, sock, peer, /*counted=*/true);
  LockSlot(sock);
  SetSlot(sock, connection);
  poller_.Change(InterestChange::kAdd, sock, Interest::kRead);
  if (proxied) {
    // Nothing is handled, so nothing (the key challenge first) goes out,
    // before the header is in.
    connection->ExpectProxyHeader();
    UnlockSlot(sock);
    return;
  }
  MakeSynthetic(accepted, kCmdConnectionAccepted);
  connection->AppendRecv(accepted);
  if (!connection->PostHandling()) {
    WriteLog(kLogError, "Error,AddEvent");
    connection->Close();
  }
  UnlockSlot(sock);
}

// ---- the receive workers ----

void Engine::ReceiveThread(int set) {
  std::vector<epoll_event> events(Poller::kMaxReady);
  std::vector<Readiness> ready;
  ready.reserve(Poller::kMaxReady);
  while (Running()) {
    int n = poller_.Wait(set, events.data(), &ready);
    for (int i = 0; i < n && Running(); ++i) {
      const Readiness entry = ready[size_t(i)];
      if (Has(entry.bits, Interest::kWrite)) HandOverWritable(entry);
      if (!Has(entry.bits, Interest::kRead) || !poller_.StillWanted(entry, Interest::kRead)) continue;
      Connection* connection = LockSlotGetConnection(entry.sock);
      if (!connection) {
        WriteLog(kLogError, "Error,RecvThread,find fd not in pCliHash");
        continue;
      }
      // Packets that complete here are handled here, under the same lock:
      // no hand-over to another thread for the common request and reply.
      connection->ReadSocket(true);
      UnlockSlot(entry.sock);
    }
  }
  WriteLog(kLogError, "RecvThread,thread exit");
}

void Engine::HandOverWritable(const Readiness& ready) {
  if (!poller_.StillWanted(ready, Interest::kWrite)) return;
  // The write interest goes before the hand-over: a send that blocks again
  // re-registers it, and that must not be undone afterwards.
  poller_.Change(InterestChange::kRemove, ready.sock, Interest::kWrite);
  if (!queues_.Post(QueueKind::kSend, ready.sock))
    poller_.Change(InterestChange::kAdd, ready.sock, Interest::kWrite);
}

// ---- figures ----

int Engine::RepliesWaiting() {
  int waiting = 0;
  slots_.ForEachConnection([] { return true; },
                           [&](Connection* connection) { waiting += connection->Replies().Count(); });
  return waiting;
}
