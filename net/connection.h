// Connection: one accepted socket and its packet pipeline.
//
// RecvSkb cuts the incoming byte stream into Packet packets (contiguous or
// parted bodies, headers and part prefixes split anywhere), DealSkb checks
// each complete packet and hands it to DealCmd, SendSkb writes queued
// replies, resuming partial sends at the exact byte. The session class
// derives from it and supplies DealCmd.
//
// Thread rule: every member function, including Close, must be called with
// the slot lock of this connection's socket held (Engine::LockSlot), so at
// most one of them runs at a time. Close destroys the object.
//
// Memory held per connection is bounded: while replies waiting to be
// written, or packets waiting to be handled, hold more than kMaxPendingBytes
// (nodes and buffers counted), the socket is not read; a peer that never
// reads its replies therefore stops being read and is dropped by the idle
// reaper.
#pragma once
#include <cstdint>
#include <string>

#include "crypto/idea_cipher.h"
#include "net/packet.h"

class Engine;

class Connection {
 public:
  static constexpr int kRecvChunk = 20000;
  static constexpr int64_t kMaxPendingBytes = 8 << 20;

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

  // One receive pass; called when the socket is readable.
  void RecvSkb(Engine* engine);
  // Handles the queued complete packets.
  void DealSkb();
  // Writes queued replies until done or the socket would block.
  void SendSkb(Engine* engine);
  // Drops queued replies with `cmd` and `request_id` that have not started;
  // ends a started parted one with a zero part prefix.
  void CancelReply(uint16_t cmd, int32_t request_id);

  // Accept: binds the connection to its engine and socket.
  void Attach(Engine* engine, int sock, uint32_t peer_network_order);
  // Appends a complete packet (the accept thread's synthetic command 1); the
  // caller posts the connection to the command queue.
  void AppendRecv(Packet* skb);
  // Appends a built reply and posts the socket to the send queue; a reply
  // the queue refuses is freed. Used by SendReply.
  void QueueReply(Packet* skb);

  // The packet key, all zero until the challenge is sent.
  void SetKey(const uint8_t key[kIdeaKeySize]);
  const PacketCipher& Cipher() const { return cipher_; }

  int Socket() const { return hClientFd; }
  Engine* engine() const { return engine_; }
  uint32_t PeerAddress() const { return peer_; }
  const std::string& PeerText() const { return peer_text_; }
  uint32_t LastRecvTime() const { return last_recv_time_; }
  uint32_t BytesSent() const { return bytes_sent_; }
  uint32_t BytesReceived() const { return bytes_received_; }
  // Memory held by replies not yet written.
  int64_t PendingSendBytes() const { return pending_send_bytes_; }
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
  // Cuts `n` bytes into packets; false on a framing error.
  bool ParseBytes(const uint8_t* p, size_t n, int* completed);
  // Framing of one parted body; false on error, *abandoned on a zero part.
  bool ParseParts(Packet* node, const uint8_t*& p, size_t& n, bool* abandoned);
  void LinkRecv(Packet* skb);
  void UnlinkRecv(Packet* skb);
  // Peer closed, read failed or framing broke: stop reading and queue the
  // connection-closed packet (the connection is closed at once when that
  // packet cannot be made or queued).
  void EndReceiving(bool discard_packets);
  void FinishSendHead();
  bool OverBudget() const;
  void UpdateReadInterest();

  Engine* engine_ = nullptr;
  int hClientFd = -1;
  uint32_t peer_ = 0;
  std::string peer_text_;
  Packet* send_head_ = nullptr;
  Packet* send_tail_ = nullptr;
  Packet* recv_head_ = nullptr;
  Packet* recv_tail_ = nullptr;
  uint32_t last_recv_time_ = 0;
  uint8_t key_[kIdeaKeySize] = {};
  PacketCipher cipher_;
  uint32_t bytes_sent_ = 0;
  uint32_t bytes_received_ = 0;
  int64_t pending_send_bytes_ = 0;
  int64_t queued_recv_bytes_ = 0;
  bool read_wanted_ = true;  // read interest as last registered
  bool read_ended_ = false;  // the connection-closed packet is queued
  bool paused_ = false;
};

// Builds a reply (BuildSkb with the connection's key) and queues it. 0, or
// -1 when the packet could not be built; a reply the send queue refuses is
// dropped silently.
int SendReply(Connection* connection, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
              const void* body, int32_t length, int32_t request_id);
