// Engine: the server's network engine.
//
// Owns the listening socket, the client table slots_ (one slot per socket
// modulo 65535, each with its own slot lock), the readiness registrations,
// the two work queues (commands and sends) and its threads:
//   AcceptThread   accepts sockets, makes their connections, queues command 1;
//                  never ends on its own: at the descriptor limit it accepts
//                  into a reserve descriptor and closes at once, other errors
//                  back off and retry; refuses (closes at once) beyond the
//                  caps on connections in all and per address
//   RecvThread     the workers, one per core by default (setting NetWorkers),
//                  each with its own epoll set holding the sockets of every
//                  n-th slot: reads the readable ones (ReadSocket) and handles
//                  the packets that completed at once (HandlePackets) under the
//                  same slot lock; hands writable sockets to the send queue
//   CmdDealThread  as many, for the command queue: HandlePackets of connections
//                  posted by other threads (accept, resume after a hand-over,
//                  replies drained below the bound); a connection is in the
//                  queue at most once and handled under its slot lock, so its
//                  packets stay in order
//   SendThread     send queue: WriteReplies (replies the socket did not take when
//                  their maker wrote them, and notices sent to many sessions)
//   ManagerThread  closes connections idle for more than 200 seconds (30
//                  before login)
//
// Lock order: a slot lock may be held while a queue lock, a registration
// lock or the count lock is taken, never the other way round; a thread holds
// one slot lock at a time unless a caller documents otherwise. Every
// operation on a connection holds its slot lock.
#pragma once
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/event_lock.h"
#include "net/k_event.h"
#include "net/work_queue.h"

class Connection;

// Makes the session object for a newly accepted socket.
using ConnectionFactory = std::function<Connection*()>;

// The engine's settings (read by the server at start).
struct EngineLimits {
  uint32_t idle_seconds = 200;          // reaper limit after login
  uint32_t prelogin_idle_seconds = 30;  // reaper limit before login
  // Connections in all; 0: the descriptor limit less kDescriptorReserve,
  // and never more than the client table holds.
  int max_connections = 0;
  int max_per_address = 2048;  // connections from one IPv4 address
  int workers = 0;             // command workers; 0: one per core
  uint32_t listen_address = 0;  // IPv4, network order; 0 (INADDR_ANY): every address
};

class Engine : public KEvent {
 public:
  static constexpr uint16_t kDefaultPort = 1616;
  static constexpr uint32_t kIdleSeconds = 200;

  // Descriptors kept free below the limit for files, the database and logs.
  static constexpr int kDescriptorReserve = 64;

  // `idle_seconds` is the reaper's limit (also before login); only tests
  // shorten it.
  explicit Engine(ConnectionFactory factory, uint32_t idle_seconds = kIdleSeconds);
  Engine(ConnectionFactory factory, const EngineLimits& limits);
  // Replaces the settings; before Start only.
  void SetLimits(const EngineLimits& limits) {
    limits_ = limits;
    idle_seconds_ = limits.idle_seconds;
  }
  const EngineLimits& Limits() const { return limits_; }
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool AddEvent(int type, int sock) override;
  int PopEvent(int type) override;
  int Reserved() override { return 0; }
  void SetSockEvent(int operation, int sock, int bits) override;
  // Waits on the first worker's epoll set (the interface's single poll).
  int SelectEvents() override;

  // (Re)allocates the client table and clears the registrations. Start does
  // it; tests that drive connections without threads call it directly.
  bool Prepare();

  // Starts AcceptThread, waits up to 500 ms for the listening socket, then
  // starts the other four threads. Port 0 means 1616. False when the
  // listening socket could not be made (see ListenError).
  bool Start(uint16_t port);
  // Closes the listening socket; the threads end, and once all of them have
  // been waited for every connection is closed (a handler running without its
  // slot lock keeps its connection until then). Safe to call twice.
  void Stop();
  bool Running() const { return listen_sock_.load(std::memory_order_acquire) > 0; }
  // -1 socket or option failure, -2 every bind failed; 0 otherwise.
  int ListenError() const { return listen_error_; }
  uint16_t Port() const { return port_; }

  // Slot access. LockSlotGetConnection returns the connection with the slot
  // locked, or null with it unlocked. A slot lock is released by the thread
  // that took it: work posted while it is held is announced to the worker
  // threads when that thread holds no slot lock any more.
  void LockSlot(int sock);
  void UnlockSlot(int sock);
  // Runs `action` on the calling thread as soon as it holds no slot lock
  // (at once when it holds none now), in the order given. For work decided
  // under a slot lock that must visit other slots, one lock at a time: the
  // end of a session (Close runs under its slot lock, whoever calls it)
  // tells other sessions once its caller lets the lock go.
  static void WhenSlotsReleased(std::function<void()> action);
  Connection* LockSlotGetConnection(int sock);
  // Slot lock held: enter or remove the slot's connection.
  void SetSlot(int sock, Connection* connection);
  void ClearSlot(int sock) { SetSlot(sock, nullptr); }
  Connection* SlotConnection(int sock) const;
  // The interest bits registered for `sock` (diagnostics and tests).
  int InterestBits(int sock);

  // Counted connections: in all, and from `peer` (network order).
  int ConnectionCount();
  // Sockets waiting in the command (kQueueCmd) or send (kQueueSend) queue.
  int QueueLength(int type) { return Queue(type) ? Queue(type)->Count() : 0; }
  // Replies held in all send lists; visits the slots one lock at a time.
  int RepliesWaiting();
  int ConnectionCount(uint32_t peer);
  // A counted connection has been closed (Connection::Close, slot lock held).
  void ConnectionGone(uint32_t peer);
  // The cap in all as it applies (the setting, or the descriptor limit).
  int MaxConnections() const { return max_connections_; }
  int WorkerCount() const { return static_cast<int>(recv_threads_.size()); }

  // Creates a listening IPv4 TCP socket bound to `address` (network order;
  // 0 is every address) on `port` with SO_REUSEADDR, retrying a failed bind
  // every 100 ms. Returns the socket, -1 (logged) on a socket or option
  // failure, -2 when every bind attempt failed.
  static int CreateListenSocket(uint16_t port, int attempts, uint32_t address = 0);

 private:
  struct Slot {
    std::atomic<Connection*> connection{nullptr};
    EventLock lock;
  };
  // What the receive thread watches for one slot. The generation changes
  // with every fresh registration, so readiness reported for an earlier
  // socket with the same number is recognised and ignored.
  struct Registration {
    int sock = -1;
    uint8_t bits = 0;
    bool in_poll = false;
    uint32_t generation = 0;
  };
  struct ReadyEntry {
    int bits;
    int sock;
    uint32_t generation;
  };

  WorkQueue* Queue(int type);
  void LockSlotIndex(int slot);
  void UnlockSlotIndex(int slot);
  std::mutex& RegistrationLock(int slot) { return registration_locks_[slot % kRegistrationStripes]; }
  // Whether the ready entry still describes the socket's live registration
  // and that registration still wants `bit`.
  bool StillWanted(const ReadyEntry& entry, int bit);
  void HandOverWritable(const ReadyEntry& entry);
  void AcceptOne(int sock, uint32_t peer);
  // Counts a new connection from `peer`; false (nothing counted) over a cap.
  bool Admit(uint32_t peer);
  // Accept failed with `err`: keeps the loop alive (reserve descriptor,
  // back-off) and logs at most once a second.
  void AcceptFailed(int listen_sock, int err);
  void CloseAllConnections();
  void WakeThreads();

  void AcceptThread();
  void RecvThread(int poller);
  int PollerCount() const;
  int PollFdOf(int slot) const { return poll_fds_[size_t(slot) % poll_fds_.size()]; }
  // One poll of worker `poller`'s epoll set into `ready`.
  int Poll(int poller, epoll_event* events, std::vector<ReadyEntry>* ready);
  void SendThread();
  void CmdDealThread();
  void ManagerThread();

  static constexpr int kRegistrationStripes = 256;
  static constexpr int kMaxReady = 1024;

  ConnectionFactory factory_;
  EngineLimits limits_;
  uint32_t idle_seconds_;
  int max_connections_ = 0;
  bool print_accepts_ = false;  // standard output is a terminal
  int reserve_fd_ = -1;         // spent to accept and refuse at the descriptor limit
  int64_t last_accept_log_ms_ = 0;
  int accept_failures_unlogged_ = 0;

  std::mutex count_lock_;  // leaf lock over the counts
  int connection_count_ = 0;
  std::unordered_map<uint32_t, int> per_address_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Registration[]> registrations_;  // guarded by the stripe locks
  // Leaf locks over the registrations (and their epoll calls), striped by slot.
  std::mutex registration_locks_[kRegistrationStripes];
  std::atomic<uint32_t> generation_counter_{0};
  // The ready list of the last SelectEvents (the interface's poll of the
  // first worker's set); the workers keep their own.
  std::vector<ReadyEntry> ready_;
  epoll_event poll_events_[kMaxReady];

  WorkQueue cmd_queue_, send_queue_;

  std::atomic<int> listen_sock_{0};
  std::atomic<int> accept_alive_{0};
  int listen_error_ = 0;
  uint16_t port_ = 0;
  std::vector<int> poll_fds_;  // one epoll set per worker
  int wake_fd_ = -1;

  std::mutex stop_lock_;
  std::condition_variable stop_signal_;
  std::thread accept_thread_, send_thread_, manager_thread_;
  std::vector<std::thread> recv_threads_;
  std::vector<std::thread> workers_;
};
