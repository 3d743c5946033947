// WorkQueues: the engine's two work queues and the threads that serve them.
//
//   kCommand  connections with packets to handle, posted by other threads
//             (accept, resume after a hand-over, replies drained below the
//             bound); served by the command workers (as many as receive
//             workers), which run HandlePackets under the slot lock. A
//             connection is in this queue at most once (Connection keeps
//             the mark), so its packets stay in order.
//   kSend     connections with replies to write (replies the socket did not
//             take when their maker wrote them, notices sent to many
//             sessions); served by the one send thread (WriteReplies).
//
// Posting never blocks. A wake asked for while the posting thread holds a
// slot lock is deferred until it holds none (SlotTable::WakeWhenReleased).
// Consumers look the connection up under its slot lock, so an entry whose
// connection has gone is harmless.
#pragma once
#include <functional>
#include <thread>
#include <vector>

#include "net/work_queue.h"

class SlotTable;

enum class QueueKind {
  kCommand = 1,  // packets to handle
  kSend = 2,     // replies to write
};

class WorkQueues {
 public:
  explicit WorkQueues(SlotTable& slots) : slots_(slots) {}
  WorkQueues(const WorkQueues&) = delete;
  WorkQueues& operator=(const WorkQueues&) = delete;

  // Appends `sock` to queue `kind`; false when the kind is unknown, the queue
  // is full or memory ran out. Any thread, slot lock held or not.
  bool Post(QueueKind kind, int sock);
  // Removes the oldest entry; 0 when it is empty (tests driving connections
  // without threads). Any thread.
  int Pop(QueueKind kind);
  // Entries waiting in queue `kind`. Any thread.
  int Length(QueueKind kind);

  // Re-arms the queues after a stop; before the acceptor starts.
  void Reset();
  // Starts the send thread and `command_workers` command workers; each runs
  // while `running()` holds. Start and Stop come from one controlling thread.
  void Start(int command_workers, std::function<bool()> running);
  // Ends every worker's wait (after `running()` turned false), then joins.
  void Stop();

 private:
  WorkQueue* Of(QueueKind kind);
  void SendThread();
  void CommandThread();

  SlotTable& slots_;
  WorkQueue commands_, sends_;
  std::function<bool()> running_;
  std::vector<std::thread> threads_;
};
