// Connection: one accepted socket and its packet pipeline.
//
// ReadSocket cuts the incoming byte stream into packets (Receiver: contiguous
// or parted bodies, headers and part prefixes split anywhere), HandlePackets
// checks each complete packet and hands it to DealCmd, WriteReplies writes
// queued replies (ReplyQueue), resuming partial sends at the exact byte. The
// session class derives from it and supplies DealCmd.
//
// Thread rule: every member function, including Close, must be called with
// the slot lock of this connection's socket held (Engine::LockSlot), so at
// most one of them runs at a time. Close destroys the object.
//
// Memory held per connection has one bound, kMaxConnectionBytes, over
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
// A connection from a load balancer listed in ProxyProtocolFrom starts with
// a PROXY protocol v2 header (ProxyHeaderReader). Until it is complete only
// its bytes are read, exactly as many as it lacks, and nothing is handled, so
// nothing (not even the key challenge) goes to the peer; the pre-login idle
// limit, counted from the accept, bounds the wait. Once it is in, the client
// it names is the connection's peer (PeerAddress, PeerText, the count per
// address) and the connection-accepted packet is posted. A header that is
// refused, missing or cut, and a header from any other peer, close the
// connection with a line in the diagnostic log naming the peer.
//
// Replies are written by the thread that builds them (QueueReply) when no
// earlier reply waits; what the socket does not take stays queued and goes
// out from the send thread once the socket is writable.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/idea_cipher.h"
#include "net/packet.h"
#include "net/proxy_header_reader.h"
#include "net/receiver.h"
#include "net/reply_queue.h"

class Engine;

// The bound on the memory one connection holds (see above).
constexpr int64_t kMaxConnectionBytes = 8 << 20;
static_assert(kMaxConnectionBytes > kMaxMsgLen + kMsgHeadSize + kPacketSlack + 1024);

// Largest body, plain or inflated, accepted before login: the login
// record (at most 172 bytes, plus the 16-byte digest) and the other
// commands allowed then (key challenge, time, cancel) fit many times over;
// inflating 16 KB takes some 20 us, so no peer can hold a worker long.
constexpr int32_t kPreLoginMaxBody = 16384;

class Connection {
 public:
  Connection() = default;
  virtual ~Connection() = default;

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
  // once by the caller's thread (the engine's receive workers), unless
  // paused or already posted. The connection may be closed (destroyed) on
  // return.
  void ReadSocket(bool deal_now = false);
  // Handles the queued complete packets (the command workers call it).
  void HandlePackets();
  // Writes queued replies until done or the socket would block; closes the
  // connection on a write error (the send thread calls it).
  void WriteReplies();
  // Drops queued replies with `cmd` and `request_id` that have not started;
  // ends a started parted one with a zero part prefix.
  void CancelReply(uint16_t cmd, int32_t request_id) { replies_.Cancel(cmd, request_id); }

  // Accept: binds the connection to its engine and socket. A `counted`
  // connection is released from the engine's caps when it closes.
  void Attach(Engine* engine, int sock, uint32_t peer_network_order, bool counted = false);
  // Accept, the peer being a listed load balancer (after Attach): the stream
  // starts with a PROXY header, and the connection, counted in all only so
  // far, is counted against an address once the header names it.
  void ExpectProxyHeader();
  // The PROXY header is still being read.
  bool AwaitingProxyHeader() const { return proxy_header_ != nullptr; }
  // Appends a complete packet (the accept thread's synthetic command 1); the
  // caller posts the connection to the command queue.
  void AppendRecv(Packet* skb) { receiver_.Packets().Append(skb); }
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
  void SetKey(const uint8_t key[kIdeaKeySize]) { cipher_ = PacketCipher(key); }
  const PacketCipher& Cipher() const { return cipher_; }

  int Socket() const { return sock_; }
  Engine* engine() const { return engine_; }
  uint32_t PeerAddress() const { return peer_.address; }
  const std::string& PeerText() const { return peer_.text; }
  uint32_t BytesSent() const { return replies_.BytesSent(); }
  uint32_t BytesReceived() const { return receiver_.BytesReceived(); }
  // Memory held in all: packet being assembled, packets waiting, replies.
  int64_t HeldBytes() const { return replies_.Bytes() + receiver_.HeldBytes(); }
  // The receiving side and the replies, for figures and tests.
  const Receiver& Inbound() const { return receiver_; }
  const ReplyQueue& Replies() const { return replies_; }

  // While paused (a request handed to another thread is in flight) no packet
  // is handled and none is posted to the command queue. Resume posts the
  // connection again when complete packets waited meanwhile. Both under the
  // slot lock.
  void Pause() { handling_.paused = true; }
  void Resume();

 private:
  // Who the peer is: as accepted, or the client a PROXY header names.
  struct Peer {
    uint32_t address = 0;   // IPv4, network order
    std::string text;       // dotted form, for log lines
    bool counted = false;   // counted against the caps
    bool addressed = true;  // counted against `address` too (not while a PROXY header is awaited)
  };
  // Where the connection's complete packets stand.
  struct Handling {
    bool posted = false;             // in the command queue, not yet handled
    bool paused = false;             // a request handed to another thread is in flight
    bool dealing = false;            // HandlePackets's loop runs (its handler may have released the lock)
    bool waiting_for_drain = false;  // handling stopped until replies drain
  };

  // Writes queued replies until done, blocked or failed; watches for the
  // socket to become writable when blocked.
  ReplyQueue::WriteResult WriteQueued();
  // Registers the read interest the connection wants now: none once
  // receiving has ended or while it holds its share of memory.
  void UpdateReadInterest();
  // Reads what the socket has of the PROXY header; once it is complete the
  // client becomes the peer and the connection-accepted packet is posted
  // (true). False while more must come, and when the header was refused or
  // the client is over its cap: the connection is closed (the object is gone).
  bool ReadProxyHeader();

  Engine* engine_ = nullptr;
  int sock_ = -1;
  Peer peer_;
  std::unique_ptr<ProxyHeaderReader> proxy_header_;  // while the header is awaited
  PacketCipher cipher_;
  Receiver receiver_;
  ReplyQueue replies_;
  Handling handling_;
};

// Builds a reply (BuildPacket with the connection's key) and queues it. 0, or
// -1 when the packet could not be built; a reply the send queue refuses is
// dropped silently.
int SendReply(Connection* connection, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
              const void* body, int32_t length, int32_t request_id);
// As SendReply, but written by the send thread (QueueReplyForSendThread).
int SendNotice(Connection* connection, uint8_t flags, uint16_t cmd, int32_t param, const void* body,
               int32_t length);
