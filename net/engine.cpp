#include "net/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto/random_id.h"
#include "foundation/diag_log.h"
#include "foundation/ipv4.h"
#include "net/connection.h"

namespace {

constexpr uint64_t kWakeToken = ~uint64_t{0};
constexpr int kPollTimeoutMs = 500;

uint64_t PollData(int sock, uint32_t generation) {
  return uint64_t{generation} << 32 | uint32_t(sock);
}

uint32_t PollEvents(uint8_t bits) {
  uint32_t events = 0;
  if (bits & kInterestRead) events |= EPOLLIN;
  if (bits & kInterestWrite) events |= EPOLLOUT;
  return events;
}

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Work posted while the posting thread holds a slot lock is announced to the
// worker only once that lock is released: woken earlier, the worker would
// find the slot still locked and have to wait for it.
struct DeferredWakes {
  int slots_held = 0;
  int count = 0;
  WorkQueue* queues[8];
  // Actions waiting for this thread to hold no slot lock (WhenSlotsReleased).
  std::vector<std::function<void()>> actions;
  bool running_actions = false;
};
thread_local DeferredWakes t_wakes;

void SlotLocked() {
  ++t_wakes.slots_held;
}

// The actions lock other slots themselves; those unlocks must not start the
// list again from inside it, so one loop runs them all, later ones included.
void RunDeferredActions() {
  if (t_wakes.running_actions) return;
  t_wakes.running_actions = true;
  while (!t_wakes.actions.empty()) {
    std::vector<std::function<void()>> actions;
    actions.swap(t_wakes.actions);
    for (std::function<void()>& action : actions) action();
  }
  t_wakes.running_actions = false;
}

void SlotUnlocked() {
  if (--t_wakes.slots_held > 0) return;
  for (int i = 0; i < t_wakes.count; ++i) t_wakes.queues[i]->Notify();
  t_wakes.count = 0;
  RunDeferredActions();
}

}  // namespace

namespace {

EngineLimits LimitsWithIdle(uint32_t idle_seconds) {
  EngineLimits limits;
  limits.idle_seconds = idle_seconds;
  limits.prelogin_idle_seconds = idle_seconds;
  return limits;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Engine::Engine(ConnectionFactory factory, uint32_t idle_seconds)
    : Engine(std::move(factory), LimitsWithIdle(idle_seconds)) {}

Engine::Engine(ConnectionFactory factory, const EngineLimits& limits)
    : factory_(std::move(factory)), limits_(limits), idle_seconds_(limits.idle_seconds) {
  ready_.reserve(kMaxReady);
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  uint8_t seed[4];
  std::memcpy(seed, &now, 4);
  MixRandomPool(seed);
}

Engine::~Engine() {
  Stop();
  for (int fd : poll_fds_) close(fd);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

bool Engine::Prepare() {
  slots_ = std::make_unique<Slot[]>(KM_CLIENT_HASH_SIZE);
  registrations_ = std::make_unique<Registration[]>(KM_CLIENT_HASH_SIZE);
  if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  if (poll_fds_.empty()) {
    for (int i = 0; i < PollerCount(); ++i) {
      int fd = epoll_create1(EPOLL_CLOEXEC);
      if (fd < 0) return false;
      // The wake descriptor is in every set: one write at stop ends every
      // worker's wait.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeToken;
      epoll_ctl(fd, EPOLL_CTL_ADD, wake_fd_, &ev);
      poll_fds_.push_back(fd);
    }
  }
  return true;
}

int Engine::PollerCount() const {
  int n = limits_.workers > 0 ? limits_.workers : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 256);
}

// ---- work queues ----

WorkQueue* Engine::Queue(int type) {
  switch (type) {
    case kQueueCmd:
      return &cmd_queue_;
    case kQueueSend:
      return &send_queue_;
    default:
      return nullptr;
  }
}

bool Engine::AddEvent(int type, int sock) {
  WorkQueue* queue = Queue(type);
  if (!queue) return false;
  if (t_wakes.slots_held == 0) return queue->Add(sock);
  bool wake = false;
  if (!queue->Add(sock, &wake)) return false;
  if (wake) {
    if (t_wakes.count < 8)
      t_wakes.queues[t_wakes.count++] = queue;
    else
      queue->Notify();
  }
  return true;
}

int Engine::PopEvent(int type) {
  WorkQueue* queue = Queue(type);
  return queue ? queue->Pop() : 0;
}

// ---- registrations ----

void Engine::SetSockEvent(int operation, int sock, int bits) {
  if (operation == kSockEventKeep || !registrations_) return;
  int slot = SlotOf(sock);
  std::lock_guard<std::mutex> guard(RegistrationLock(slot));
  Registration& reg = registrations_[slot];
  if (reg.sock != sock) {
    if (operation != kSockEventAdd) return;
    reg = Registration{};
    reg.sock = sock;
  }
  uint8_t next = operation == kSockEventAdd ? (reg.bits | bits) : (reg.bits & ~bits);
  if (next == reg.bits && reg.in_poll == (next != 0)) return;
  epoll_event ev{};
  ev.events = PollEvents(next);
  if (next == 0) {
    epoll_ctl(PollFdOf(slot), EPOLL_CTL_DEL, sock, &ev);
    reg.in_poll = false;
  } else if (!reg.in_poll) {
    // A new generation for every fresh registration, so that readiness
    // reported for an earlier socket with the same number is recognised.
    reg.generation = generation_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    ev.data.u64 = PollData(sock, reg.generation);
    epoll_ctl(PollFdOf(slot), EPOLL_CTL_ADD, sock, &ev);
    reg.in_poll = true;
  } else {
    ev.data.u64 = PollData(sock, reg.generation);
    epoll_ctl(PollFdOf(slot), EPOLL_CTL_MOD, sock, &ev);
  }
  reg.bits = next;
}

int Engine::InterestBits(int sock) {
  int slot = SlotOf(sock);
  std::lock_guard<std::mutex> guard(RegistrationLock(slot));
  const Registration& reg = registrations_[slot];
  return reg.sock == sock ? reg.bits : 0;
}

bool Engine::StillWanted(const ReadyEntry& entry, int bit) {
  int slot = SlotOf(entry.sock);
  std::lock_guard<std::mutex> guard(RegistrationLock(slot));
  const Registration& reg = registrations_[slot];
  return reg.sock == entry.sock && reg.in_poll && reg.generation == entry.generation && (reg.bits & bit);
}

int Engine::SelectEvents() {
  return Poll(0, poll_events_, &ready_);
}

int Engine::Poll(int poller, epoll_event* events, std::vector<ReadyEntry>* ready) {
  ready->clear();
  int n = epoll_wait(poll_fds_[size_t(poller)], events, kMaxReady, kPollTimeoutMs);
  if (n <= 0) return n;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[i];
    if (ev.data.u64 == kWakeToken) continue;
    int bits = 0;
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) bits |= kInterestRead;
    if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) bits |= kInterestWrite;
    ready->push_back({bits, int(uint32_t(ev.data.u64)), uint32_t(ev.data.u64 >> 32)});
  }
  return static_cast<int>(ready->size());
}

// ---- client table ----

void Engine::LockSlotIndex(int slot) {
  slots_[slot].lock.Lock();
  SlotLocked();
}

void Engine::UnlockSlotIndex(int slot) {
  slots_[slot].lock.Unlock();
  SlotUnlocked();
}

void Engine::LockSlot(int sock) {
  LockSlotIndex(SlotOf(sock));
}

void Engine::UnlockSlot(int sock) {
  UnlockSlotIndex(SlotOf(sock));
}

void Engine::WhenSlotsReleased(std::function<void()> action) {
  t_wakes.actions.push_back(std::move(action));
  if (t_wakes.slots_held == 0) RunDeferredActions();
}

Connection* Engine::LockSlotGetConnection(int sock) {
  int slot = SlotOf(sock);
  LockSlotIndex(slot);
  Connection* connection = slots_[slot].connection.load(std::memory_order_relaxed);
  if (!connection) UnlockSlotIndex(slot);
  return connection;
}

void Engine::SetSlot(int sock, Connection* connection) {
  slots_[SlotOf(sock)].connection.store(connection, std::memory_order_release);
}

Connection* Engine::SlotConnection(int sock) const {
  return slots_[SlotOf(sock)].connection.load(std::memory_order_acquire);
}

// ---- connection counts ----

bool Engine::Admit(uint32_t peer) {
  std::lock_guard<std::mutex> guard(count_lock_);
  if (connection_count_ >= max_connections_) return false;
  int& from_peer = per_address_[peer];
  if (from_peer >= limits_.max_per_address) {
    if (from_peer == 0) per_address_.erase(peer);
    return false;
  }
  ++from_peer;
  ++connection_count_;
  return true;
}

void Engine::ConnectionGone(uint32_t peer) {
  std::lock_guard<std::mutex> guard(count_lock_);
  --connection_count_;
  auto it = per_address_.find(peer);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

int Engine::ConnectionCount() {
  std::lock_guard<std::mutex> guard(count_lock_);
  return connection_count_;
}

int Engine::RepliesWaiting() {
  if (!slots_) return 0;
  int waiting = 0;
  for (int slot = 0; slot < KM_CLIENT_HASH_SIZE; ++slot) {
    if (!slots_[slot].connection.load(std::memory_order_acquire)) continue;
    LockSlotIndex(slot);
    if (Connection* connection = slots_[slot].connection.load(std::memory_order_acquire))
      waiting += connection->QueuedReplies();
    UnlockSlotIndex(slot);
  }
  return waiting;
}

int Engine::ConnectionCount(uint32_t peer) {
  std::lock_guard<std::mutex> guard(count_lock_);
  auto it = per_address_.find(peer);
  return it == per_address_.end() ? 0 : it->second;
}

// ---- listening socket, start and stop ----

int Engine::CreateListenSocket(uint16_t port, int attempts, uint32_t address) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    WriteLog(kLogError, "Error,socket create failed");
    return -1;
  }
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    WriteLog(kLogError, "Error,setsockopt failed");
    close(sock);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  for (int i = 0; i < attempts; ++i) {
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
    SleepMs(100);
  }
  close(sock);
  return -2;
}

bool Engine::Start(uint16_t port) {
  if (Running()) return true;
  if (!Prepare()) return false;
  port_ = port ? port : kDefaultPort;
  listen_error_ = 0;
  for (WorkQueue* q : {&cmd_queue_, &send_queue_}) q->Reset();
  uint64_t drain;
  while (read(wake_fd_, &drain, sizeof drain) > 0) {
  }
  int cap = KM_CLIENT_HASH_SIZE - 1;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    cap = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, KM_CLIENT_HASH_SIZE)) - kDescriptorReserve;
  if (limits_.max_connections > 0) cap = std::min(limits_.max_connections, KM_CLIENT_HASH_SIZE - 1);
  max_connections_ = std::max(cap, 1);
  print_accepts_ = isatty(STDOUT_FILENO) == 1;
  if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  accept_alive_ = 1;
  accept_thread_ = std::thread(&Engine::AcceptThread, this);
  for (int i = 0; i < 50 && !Running(); ++i) {
    if (!accept_alive_.load()) break;
    SleepMs(10);
  }
  if (!Running()) {
    Stop();
    return false;
  }
  send_thread_ = std::thread(&Engine::SendThread, this);
  const int workers = static_cast<int>(poll_fds_.size());
  for (int i = 0; i < workers; ++i) recv_threads_.emplace_back(&Engine::RecvThread, this, i);
  for (int i = 0; i < workers; ++i) workers_.emplace_back(&Engine::CmdDealThread, this);
  manager_thread_ = std::thread(&Engine::ManagerThread, this);
  return true;
}

void Engine::WakeThreads() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  for (WorkQueue* q : {&cmd_queue_, &send_queue_}) q->Wake();
  { std::lock_guard<std::mutex> guard(stop_lock_); }
  stop_signal_.notify_all();
}

void Engine::Stop() {
  int sock = listen_sock_.exchange(0);
  // shutdown wakes the accept call; AcceptThread closes the socket itself,
  // so its number cannot be reused while the call may still use it.
  if (sock > 0) shutdown(sock, SHUT_RDWR);
  WakeThreads();
  for (std::thread* t : {&accept_thread_, &send_thread_, &manager_thread_})
    if (t->joinable()) t->join();
  for (std::vector<std::thread>* group : {&recv_threads_, &workers_}) {
    for (std::thread& t : *group)
      if (t.joinable()) t.join();
    group->clear();
  }
  // Only now: a handler that has released its slot lock (a relay, a
  // settings write) may still be running until its worker is joined, and
  // its connection must outlive it.
  CloseAllConnections();
}

// ---- threads ----

void Engine::AcceptThread() {
  accept_alive_ = 1;
  int sock = CreateListenSocket(port_, 3, limits_.listen_address);
  if (sock < 0) {
    listen_error_ = sock;
    accept_alive_ = 0;
    return;
  }
  if (listen(sock, 1024) != 0) {
    listen_error_ = -2;
    close(sock);
    accept_alive_ = 0;
    return;
  }
  WriteLog(kLogInfo, "waitting connections...");
  listen_sock_.store(sock, std::memory_order_release);

  while (Running()) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int client = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (!Running()) break;
      int err = errno;
      // A peer that gave up before it was accepted is not a failure.
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      AcceptFailed(sock, err);
      continue;
    }
    AcceptOne(client, peer.sin_addr.s_addr);
  }
  close(sock);
  accept_alive_ = 0;
  WriteLog(kLogError, "AcceptThread,thread exit");
}

void Engine::AcceptFailed(int listen_sock, int err) {
  const bool out_of_descriptors = err == EMFILE || err == ENFILE;
  const bool use_reserve = out_of_descriptors && reserve_fd_ >= 0;
  // Free one descriptor first: the log line needs one to open its file.
  if (use_reserve) {
    close(reserve_fd_);
    reserve_fd_ = -1;
  }
  int64_t now = NowMs();
  if (now - last_accept_log_ms_ >= 1000) {
    WriteLog(kLogError, "Error,accept failed,%d,errno=%d,not logged=%d", listen_sock, err,
             accept_failures_unlogged_);
    last_accept_log_ms_ = now;
    accept_failures_unlogged_ = 0;
  } else {
    ++accept_failures_unlogged_;
  }
  if (use_reserve) {
    // Take the waiting peer off the backlog and refuse it, so that it is not
    // retried forever, then take the reserve back.
    int refused = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0) close(refused);
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  } else {
    SleepMs(out_of_descriptors ? 10 : 100);
    if (reserve_fd_ < 0) reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void Engine::AcceptOne(int sock, uint32_t peer) {
  if (SlotConnection(sock)) {
    WriteLog(kLogError, "Error,hClientFd is in use");
    close(sock);
    return;
  }
  if (!Admit(peer)) {
    close(sock);
    return;
  }
  if (print_accepts_)
    printf("connect from %s,fd=%d,TotalCnt=%d...\n", FormatIpv4(peer).c_str(), sock, ConnectionCount());
  Connection* connection = factory_ ? factory_() : nullptr;
  Packet* accepted = NewPacket(0);
  if (!connection || !accepted) {
    delete connection;
    FreePacket(accepted);
    close(sock);
    ConnectionGone(peer);
    WriteLog(kLogError, "Error,new pConnection()");
    return;
  }
  connection->SetCounted();
  // Replies are written whole; Nagle's algorithm would only hold the second
  // of two replies (702 then 714) back until the peer's delayed ACK.
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connection->Attach(this, sock, peer);
  LockSlot(sock);
  SetSlot(sock, connection);
  SetSockEvent(kSockEventAdd, sock, kInterestRead);
  MakeSynthetic(accepted, kCmdConnectionAccepted);
  connection->AppendRecv(accepted);
  if (!connection->PostHandling()) {
    WriteLog(kLogError, "Error,AddEvent");
    connection->Close();
  }
  UnlockSlot(sock);
}

void Engine::CloseAllConnections() {
  if (!slots_) return;  // never started
  for (int slot = 0; slot < KM_CLIENT_HASH_SIZE; ++slot) {
    if (!slots_[slot].connection.load(std::memory_order_acquire)) continue;
    LockSlotIndex(slot);
    if (Connection* connection = slots_[slot].connection.load(std::memory_order_relaxed))
      connection->Close();
    UnlockSlotIndex(slot);
  }
}

void Engine::HandOverWritable(const ReadyEntry& entry) {
  if (!StillWanted(entry, kInterestWrite)) return;
  // The write interest goes before the hand-over: a send that blocks again
  // re-registers it, and that must not be undone afterwards.
  SetSockEvent(kSockEventRemove, entry.sock, kInterestWrite);
  if (!AddEvent(kQueueSend, entry.sock)) SetSockEvent(kSockEventAdd, entry.sock, kInterestWrite);
}

void Engine::RecvThread(int poller) {
  std::vector<epoll_event> events(kMaxReady);
  std::vector<ReadyEntry> ready;
  ready.reserve(kMaxReady);
  while (Running()) {
    int n = Poll(poller, events.data(), &ready);
    for (int i = 0; i < n && Running(); ++i) {
      const ReadyEntry entry = ready[size_t(i)];
      if (entry.bits & kInterestWrite) HandOverWritable(entry);
      if (!(entry.bits & kInterestRead) || !StillWanted(entry, kInterestRead)) continue;
      Connection* connection = LockSlotGetConnection(entry.sock);
      if (!connection) {
        WriteLog(kLogError, "Error,RecvThread,find fd not in pCliHash");
        continue;
      }
      // Packets that complete here are handled here, under the same lock:
      // no hand-over to another thread for the common request and reply.
      connection->ReadSocket(this, true);
      UnlockSlot(entry.sock);
    }
  }
  WriteLog(kLogError, "RecvThread,thread exit");
}

void Engine::SendThread() {
  while (Running()) {
    int sock = send_queue_.Wait();
    if (sock <= 0) continue;
    if (Connection* connection = LockSlotGetConnection(sock)) {
      connection->WriteReplies(this);
      UnlockSlot(sock);
    }
  }
  WriteLog(kLogError, "SendThread,thread exit");
}

void Engine::CmdDealThread() {
  srand(static_cast<unsigned>(NextRandomId() & 0x7FFFFFFF));
  while (Running()) {
    int sock = cmd_queue_.Wait();
    if (sock <= 0) continue;
    if (Connection* connection = LockSlotGetConnection(sock)) {
      connection->HandlePackets();
      UnlockSlot(sock);
    }
  }
  WriteLog(kLogError, "CmdDealThread,thread exit");
}

void Engine::ManagerThread() {
  std::unique_lock<std::mutex> guard(stop_lock_);
  while (Running()) {
    guard.unlock();
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (int slot = 0; slot < KM_CLIENT_HASH_SIZE && Running(); ++slot) {
      if (!slots_[slot].connection.load(std::memory_order_acquire)) continue;
      LockSlotIndex(slot);
      Connection* connection = slots_[slot].connection.load(std::memory_order_relaxed);
      if (connection) {
        uint32_t limit = connection->PastLogin() ? idle_seconds_ : limits_.prelogin_idle_seconds;
        if (int64_t{now} - connection->LastRecvTime() > limit) connection->Close();
      }
      UnlockSlotIndex(slot);
    }
    guard.lock();
    stop_signal_.wait_for(guard, std::chrono::milliseconds(500), [this] { return !Running(); });
  }
  guard.unlock();
  WriteLog(kLogError, "ManagerThread,thread exit");
}
