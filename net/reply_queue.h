// ReplyQueue: a connection's replies not yet written, in order, and the
// memory they hold (nodes and buffers) for the connection's bound.
//
// WriteTo writes from the head until the list is empty, the socket would
// block or a send fails; a reply the socket took in part resumes at the
// exact byte (its own progress is kept in the packet node, parted replies
// part by part through OutboundFramer).
//
// Thread rule: none of its own; the connection uses it under its slot lock.
#pragma once
#include <cstdint>

#include "net/packet.h"

class ReplyQueue {
 public:
  enum class WriteResult { kDone, kBlocked, kFailed };

  ReplyQueue() = default;
  ~ReplyQueue() { Clear(); }
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Appends a built reply (taking it). Returns whether replies were waiting
  // already: then their send is scheduled (the socket waits to become
  // writable, or is in the send queue) and covers this one.
  bool Append(Packet* reply);
  // Takes `reply` back out and frees it; it must be the last appended.
  void DropLast(Packet* reply);
  // Writes replies to `sock` until done, blocked or failed.
  WriteResult WriteTo(int sock);
  // Drops waiting replies with `cmd` and `request_id` that have not started;
  // a started parted one is ended with a zero part prefix.
  void Cancel(uint16_t cmd, int32_t request_id);
  // Frees every waiting reply.
  void Clear();

  const Packet* Head() const { return head_; }
  // Replies not yet written out whole.
  int Count() const;
  // Memory held by them.
  int64_t Bytes() const { return bytes_; }
  // Bytes written to the socket in all.
  uint32_t BytesSent() const { return bytes_sent_; }
  // Result of the send that failed, for the log line.
  int LastError() const { return last_error_; }

 private:
  void FinishHead();

  Packet* head_ = nullptr;
  Packet* tail_ = nullptr;
  int64_t bytes_ = 0;
  uint32_t bytes_sent_ = 0;
  int last_error_ = 0;
};
