// Engine: the server's network engine. Wires its parts and runs the receive
// workers:
//   Acceptor     net/acceptor.h     the listening socket and the accept
//                                   thread; caps on connections in all and
//                                   per address (ConnectionCaps)
//   SlotTable    net/slot_table.h   the client table: one slot per socket,
//                                   each with its lock; work deferred until
//                                   a thread holds no slot lock
//   Poller       net/poller.h       readiness registrations and one epoll
//                                   set per receive worker
//   WorkQueues   net/work_queues.h  the command and send queues and their
//                                   threads
//   Reaper       net/reaper.h       closes idle connections
//
// Threads: the accept thread (Acceptor); the receive workers (here), one per
// core by default (setting NetWorkers), each polling its own epoll set: they
// read the readable sockets (ReadSocket) and handle the packets that
// completed at once (HandlePackets) under the same slot lock, and hand
// writable sockets to the send queue; as many command workers and one send
// thread (WorkQueues); the reaper. Every thread runs while the listening
// socket is open (Running).
//
// Lock order: a slot lock may be held while a queue lock, a registration
// lock or the count lock is taken, never the other way round; a thread holds
// one slot lock at a time unless a caller documents otherwise. Every
// operation on a connection holds its slot lock.
//
// Thread rule: Prepare, SetLimits, Start and Stop come from one controlling
// thread; the slot, count and queue members are safe from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "net/acceptor.h"
#include "net/engine_limits.h"
#include "net/poller.h"
#include "net/reaper.h"
#include "net/slot_table.h"
#include "net/work_queues.h"

class Connection;

// Makes the session object for a newly accepted socket.
using ConnectionFactory = std::function<Connection*()>;

class Engine {
 public:
  static constexpr uint16_t kDefaultPort = 1616;

  // `idle_seconds` is the reaper's limit (also before login); only tests
  // shorten it.
  explicit Engine(ConnectionFactory factory, uint32_t idle_seconds = EngineLimits{}.idle_seconds);
  Engine(ConnectionFactory factory, const EngineLimits& limits);
  ~Engine();

  // Replaces the settings; before Start only.
  void SetLimits(const EngineLimits& limits) { limits_ = limits; }
  const EngineLimits& Limits() const { return limits_; }

  // (Re)allocates the client table and clears the registrations. Start does
  // it; tests that drive connections without threads call it directly.
  bool Prepare();
  // Starts the accept thread, waits up to 500 ms for the listening socket,
  // then starts the other threads. Port 0 means 1616. False when the
  // listening socket could not be made (see ListenError).
  bool Start(uint16_t port);
  // Closes the listening socket; the threads end, and once all of them have
  // been waited for every connection is closed (a handler running without its
  // slot lock keeps its connection until then). Safe to call twice.
  void Stop();
  bool Running() const { return acceptor_.Listening(); }
  // -1 socket or option failure, -2 every bind failed; 0 otherwise.
  int ListenError() const { return acceptor_.ListenError(); }
  uint16_t Port() const { return acceptor_.Port(); }

  // Slot access (SlotTable). LockSlotGetConnection returns the connection
  // with the slot locked, or null with it unlocked. A slot lock is released
  // by the thread that took it: work posted while it is held is announced to
  // the worker threads when that thread holds no slot lock any more.
  void LockSlot(int sock) { slots_.Lock(sock); }
  void UnlockSlot(int sock) { slots_.Unlock(sock); }
  // Runs `action` on the calling thread as soon as it holds no slot lock
  // (at once when it holds none now), in the order given. For work decided
  // under a slot lock that must visit other slots, one lock at a time: the
  // end of a session (Close runs under its slot lock, whoever calls it)
  // tells other sessions once its caller lets the lock go.
  static void WhenSlotsReleased(std::function<void()> action) {
    SlotTable::WhenSlotsReleased(std::move(action));
  }
  Connection* LockSlotGetConnection(int sock) { return slots_.LockGetConnection(sock); }
  // Slot lock held: enter or remove the slot's connection.
  void SetSlot(int sock, Connection* connection) { slots_.Set(sock, connection); }
  void ClearSlot(int sock) { slots_.Set(sock, nullptr); }
  Connection* SlotConnection(int sock) const { return slots_.Get(sock); }

  // Counted connections: in all, and from `peer` (network order).
  int ConnectionCount() { return acceptor_.caps().Count(); }
  int ConnectionCount(uint32_t peer) { return acceptor_.caps().Count(peer); }
  // The counts behind the caps, for connections: one whose load balancer's
  // PROXY header named its client (AssignAddress), one that closed (Release,
  // slot lock held). Any thread: the counts have a lock of their own.
  ConnectionCaps& caps() { return acceptor_.caps(); }
  // The cap in all as it applies (the setting, or the descriptor limit).
  int MaxConnections() const { return acceptor_.caps().Max(); }
  // Sockets waiting in the command or send queue.
  int QueueLength(QueueKind kind) { return queues_.Length(kind); }
  // Replies held in all send lists; visits the slots one lock at a time.
  int RepliesWaiting();
  // Receive workers running (as many command workers run).
  int WorkerCount() const { return static_cast<int>(receive_threads_.size()); }

  // The parts the connections use: registrations and work queues.
  Poller& poller() { return poller_; }
  WorkQueues& queues() { return queues_; }

  // See Acceptor::CreateListenSocket.
  static int CreateListenSocket(uint16_t port, int attempts, uint32_t address = 0) {
    return Acceptor::CreateListenSocket(port, attempts, address);
  }

 private:
  // Accept thread: enters a new socket's connection in the table, watches
  // it for reading and posts its connection-accepted packet; from an address
  // in proxy_protocol_from, the connection posts it itself once it has read
  // the PROXY header.
  void AcceptOne(int sock, uint32_t peer);
  // Receive worker `set`: polls its epoll set until the engine stops.
  void ReceiveThread(int set);
  void HandOverWritable(const Readiness& ready);

  EngineLimits limits_;
  ConnectionFactory factory_;
  SlotTable slots_;
  Poller poller_;
  WorkQueues queues_{slots_};
  Acceptor acceptor_{limits_};
  Reaper reaper_{slots_, limits_};
  std::vector<std::thread> receive_threads_;
};
