/*
 * Connects the two work queues to their worker threads and to the slot table. Post chooses between
 * an immediate wake and one deferred through SlotTable while the poster holds a slot lock. Start
 * launches one send thread and the command workers, and each loops on Wait. Each worker looks up
 * the connection under its slot lock, does the work, and unlocks. Stop wakes both queues, then
 * joins every thread.
 */
#include "net/work_queues.h"

#include <cstdlib>

#include "crypto/random_id.h"
#include "foundation/diag_log.h"
#include "net/connection.h"
#include "net/slot_table.h"

WorkQueue* WorkQueues::Of(QueueKind kind) {
  switch (kind) {
    case QueueKind::kCommand:
      return &commands_;
    case QueueKind::kSend:
      return &sends_;
  }
  // Reached only for a QueueKind value outside the two listed kinds.
  return nullptr;
}

bool WorkQueues::Post(QueueKind kind, int sock) {
  WorkQueue* queue = Of(kind);
  if (!queue) return false;
  // With no slot lock held, Add notifies a sleeping worker itself.
  if (!SlotTable::ThreadHoldsSlotLock()) return queue->Add(sock);
  bool wake = false;
  if (!queue->Add(sock, &wake)) return false;
  // Notifying now would wake a worker that then blocks on the slot this thread still holds.
  if (wake) SlotTable::WakeWhenReleased(queue);
  return true;
}

int WorkQueues::Pop(QueueKind kind) {
  WorkQueue* queue = Of(kind);
  return queue ? queue->Pop() : 0;
}

int WorkQueues::Length(QueueKind kind) {
  WorkQueue* queue = Of(kind);
  return queue ? queue->Count() : 0;
}

void WorkQueues::Start(int command_workers, std::function<bool()> running) {
  // running_ is set before any thread starts, because each thread calls it at once.
  running_ = std::move(running);
  threads_.emplace_back(&WorkQueues::SendThread, this);
  for (int i = 0; i < command_workers; ++i) threads_.emplace_back(&WorkQueues::CommandThread, this);
}

void WorkQueues::Reset() {
  for (WorkQueue* q : {&commands_, &sends_}) q->Reset();
}

void WorkQueues::Stop() {
  // Waking first makes each blocked Wait return 0, so every loop gets back to its running_() check
  // and can end before join.
  for (WorkQueue* q : {&commands_, &sends_}) q->Wake();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkQueues::SendThread() {
  while (running_()) {
    int sock = sends_.Wait();
    // A 0 means the queue was woken or nothing was taken; the loop then re-checks running_().
    if (sock <= 0) continue;
    // A null result means the slot is empty and was left unlocked, so only a found connection is
    // unlocked.
    if (Connection* connection = slots_.LockGetConnection(sock)) {
      connection->WriteReplies();
      slots_.Unlock(sock);
    }
  }
  WriteLog(kLogError, "SendThread,thread exit");
}

void WorkQueues::CommandThread() {
  // Each command thread seeds rand from a random id masked to 31 bits.
  srand(static_cast<unsigned>(NextRandomId() & 0x7FFFFFFF));
  while (running_()) {
    int sock = commands_.Wait();
    if (sock <= 0) continue;
    if (Connection* connection = slots_.LockGetConnection(sock)) {
      connection->HandlePackets();
      slots_.Unlock(sock);
    }
  }
  WriteLog(kLogError, "CmdDealThread,thread exit");
}
