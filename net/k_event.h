// KEvent: the engine's contract with the connections and the sessions.
//
// Work queues carry socket numbers between the engine's threads; interest
// bits tell the receive thread what to watch on each socket.
#pragma once

constexpr int KM_CLIENT_HASH_SIZE = 65535;

// A socket's slot in the client table, everywhere in the server.
inline int SlotOf(int sock) {
  return sock % KM_CLIENT_HASH_SIZE;
}

// Work queue types.
constexpr int kQueueCmd = 1;   // packets to handle (CmdDealThread)
constexpr int kQueueSend = 2;  // replies to write (SendThread)

// Interest bits.
constexpr int kInterestRead = 1;
constexpr int kInterestWrite = 2;

// SetSockEvent operations.
constexpr int kSockEventAdd = 1;
constexpr int kSockEventKeep = 2;  // no action
constexpr int kSockEventRemove = 3;

class KEvent {
 public:
  virtual ~KEvent() = default;
  // Appends `sock` to queue `type` (1 or 2). False when the type is unknown, the
  // queue is full or memory ran out. Safe to call from any thread.
  virtual bool AddEvent(int type, int sock) = 0;
  // Removes the oldest entry of queue `type`; 0 when it is empty.
  virtual int PopEvent(int type) = 0;
  // Reserved; takes no action.
  virtual int Reserved() = 0;
  // Adds (operation 1) or removes (3) interest bits of `sock`; operation 2
  // does nothing. Callers hold the socket's slot lock, except the receive
  // thread when it hands a writable socket to the send queue.
  virtual void SetSockEvent(int operation, int sock, int bits) = 0;
  // Waits for ready sockets; returns how many the ready list holds.
  virtual int SelectEvents() = 0;
};
