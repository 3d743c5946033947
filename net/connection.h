// Connection: one accepted socket and its packet pipeline.
//
// ReadSocket cuts the incoming byte stream into Packet packets (contiguous or
// parted bodies, headers and part prefixes split anywhere), HandlePackets checks
// each complete packet and hands it to DealCmd, WriteReplies writes queued
// replies, resuming partial sends at the exact byte. The session class
// derives from it and supplies DealCmd.
//
// Thread rule: every member function, including Close, must be called with
// the slot lock of this connection's socket held (Engine::LockSlot), so at
// most one of them runs at a time. Close destroys the object.
//
// Memory held per connection has one bound, kMaxPendingBytes, over
// everything the connection makes the server hold: the packet being
// assembled, packets not yet handled and replies not yet written (nodes and
// buffers counted). Over it the socket is not read; while the replies alone
// exceed it, waiting packets are not handled either, until the peer drains
// them. A peer that never drains is dropped by the idle reaper. The bound is
// above the largest legal packet (kMaxMsgLen plus header, either way), which
// therefore always passes once the connection holds nothing else.
//
// Before login (PastLogin false) a packet body, and its inflated size, may
// not exceed kPreLoginMaxBody; a larger one is malformed.
//
// Replies are written by the thread that builds them (QueueReply) when no
// earlier reply waits; what the socket does not take stays queued and goes
// out from the send thread once the socket is writable.
#pragma once
#include <cstdint>
#include <string>

#include "crypto/idea_cipher.h"
#include "net/inbound_framer.h"
#include "net/packet.h"

class Engine;

class Connection {
 public:
  static constexpr int kRecvChunk = 20000;
  static constexpr int64_t kMaxPendingBytes = 8 << 20;
  // Largest body, plain or inflated, accepted before login: the login
  // record (at most 172 bytes, plus the 16-byte digest) and the other
  // commands allowed then (key challenge, time, cancel) fit many times over;
  // inflating 16 KB takes some 20 us, so no peer can hold a worker long.
  static constexpr int32_t kPreLoginMaxBody = 16384;
  static_assert(kMaxPendingBytes > kMaxMsgLen + kMsgHeadSize + kPacketSlack + 1024);

  Connection();
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Releases everything the connection owns, clears its registration and
  // its client-table slot, destroys the object and closes the socket.
  virtual void Close();
  // Handles one verified, plain packet. >= 0 go on; -2 close quietly; -3 the
  // object may be gone, touch nothing; other negative values: log and close.
  virtual int DealCmd(Packet* skb) = 0;
  // Whether the peer has logged in: before, the pre-login bounds and the
  // shorter idle limit apply. The base class has no login.
  virtual bool PastLogin() const { return true; }

  // One receive pass; called when the socket is readable. Packets that
  // complete are posted to the command queue, or with `deal_now` handled at
  // once by the caller's thread (the engine's workers), unless paused or
  // already posted. The connection may be closed (destroyed) on return.
  void ReadSocket(Engine* engine, bool deal_now = false);
  // Handles the queued complete packets (the command workers call it).
  void HandlePackets();
  // Writes queued replies until done or the socket would block.
  void WriteReplies(Engine* engine);
  // Drops queued replies with `cmd` and `request_id` that have not started;
  // ends a started parted one with a zero part prefix.
  void CancelReply(uint16_t cmd, int32_t request_id);

  // Accept: binds the connection to its engine and socket.
  void Attach(Engine* engine, int sock, uint32_t peer_network_order);
  // Appends a complete packet (the accept thread's synthetic command 1); the
  // caller posts the connection to the command queue.
  void AppendRecv(Packet* skb);
  // Posts the connection to the command queue unless it is there already,
  // paused or has nothing to handle; false when the queue refused it.
  bool PostHandling();
  // Appends a built reply and, when no earlier reply waits, writes it at
  // once; what the socket does not take waits for the socket to become
  // writable. Never closes the connection: a write error hands it to the
  // send thread, which closes it. Used by SendReply.
  void QueueReply(Packet* skb);
  // Appends a built reply for the send thread to write: for notices a
  // thread sends to many other connections, which it should not wait on
  // one after another. A reply the send queue refuses is freed.
  void QueueReplyForSendThread(Packet* skb);

  // The packet key, all zero until the challenge is sent.
  void SetKey(const uint8_t key[kIdeaKeySize]);
  const PacketCipher& Cipher() const { return cipher_; }

  int Socket() const { return sock_; }
  Engine* engine() const { return engine_; }
  uint32_t PeerAddress() const { return peer_; }
  const std::string& PeerText() const { return peer_text_; }
  uint32_t LastRecvTime() const { return last_recv_time_; }
  uint32_t BytesSent() const { return bytes_sent_; }
  uint32_t BytesReceived() const { return bytes_received_; }
  // Memory held by replies not yet written.
  int64_t PendingSendBytes() const { return pending_send_bytes_; }
  // Replies in the send list, not yet written out whole. Call with the slot lock.
  int QueuedReplies() const {
    int count = 0;
    for (const Packet* node = send_head_; node; node = node->next) ++count;
    return count;
  }
  // Memory held in all: packet being assembled, packets waiting, replies.
  int64_t HeldBytes() const { return pending_send_bytes_ + queued_recv_bytes_ + framer_.HeldBytes(); }
  const InboundFramer& Framer() const { return framer_; }
  // Set by the accept thread for connections it counts against the caps.
  void SetCounted() { counted_ = true; }
  bool Counted() const { return counted_; }
  const Packet* RecvList() const { return recv_head_; }
  const Packet* SendList() const { return send_head_; }

  // While paused (a request handed to another thread is in flight) no packet
  // is handled and none is posted to the command queue. Resume posts the
  // connection again when complete packets waited meanwhile. Both under the
  // slot lock.
  void Pause() { paused_ = true; }
  void Resume();
  bool Paused() const { return paused_; }

 private:
  class RecvSink;
  enum class WriteResult { kDone, kBlocked, kFailed };

  void LinkRecv(Packet* skb);
  // Peer closed, read failed or framing broke: stop reading, drop the packet
  // being assembled and queue the connection-closed packet (the connection
  // is closed at once when that packet cannot be made or queued).
  void EndReceiving(bool discard_packets);
  // Writes queued replies until done, blocked or failed.
  WriteResult WriteQueued();
  bool AppendToSendList(Packet* skb);
  void FinishSendHead();
  bool OverBudget() const { return HeldBytes() > kMaxPendingBytes; }
  bool RepliesOverBudget() const { return pending_send_bytes_ > kMaxPendingBytes; }
  int32_t MaxBodyNow() const;
  void UpdateReadInterest();

  Engine* engine_ = nullptr;
  int sock_ = -1;
  uint32_t peer_ = 0;
  std::string peer_text_;
  Packet* send_head_ = nullptr;
  Packet* send_tail_ = nullptr;
  Packet* recv_head_ = nullptr;  // complete packets waiting to be handled
  Packet* recv_tail_ = nullptr;
  InboundFramer framer_;
  uint32_t last_recv_time_ = 0;
  uint8_t key_[kIdeaKeySize] = {};
  PacketCipher cipher_;
  uint32_t bytes_sent_ = 0;
  uint32_t bytes_received_ = 0;
  int last_send_error_ = 0;  // result of the failed send, for the log line
  int64_t pending_send_bytes_ = 0;
  int64_t queued_recv_bytes_ = 0;
  bool read_wanted_ = true;  // read interest as last registered
  bool read_ended_ = false;  // the connection-closed packet is queued
  bool paused_ = false;
  bool in_cmd_queue_ = false;       // posted to the command queue, not yet handled
  bool dealing_ = false;            // HandlePackets's loop runs (its handler may have released the lock)
  bool waiting_for_drain_ = false;  // handling stopped until replies drain
  bool counted_ = false;
};

// Builds a reply (BuildPacket with the connection's key) and queues it. 0, or
// -1 when the packet could not be built; a reply the send queue refuses is
// dropped silently.
int SendReply(Connection* connection, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
              const void* body, int32_t length, int32_t request_id);
// As SendReply, but written by the send thread (QueueReplyForSendThread).
int SendNotice(Connection* connection, uint8_t flags, uint16_t cmd, int32_t param, const void* body,
               int32_t length);
