// ProxyHeaderParser: reads the PROXY protocol version 2 header that a
// trusted load balancer (HAProxy with send-proxy-v2) puts before the first
// byte of every connection it relays, and says who the client is.
//
// The wire form, integers big-endian:
//   12 bytes  the signature 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A
//    1 byte   version (high four bits, always 2) and command (low four
//             bits: 0 LOCAL, 1 PROXY)
//    1 byte   address family (high four bits) and transport (low four);
//             0x11 is TCP over IPv4
//    2 bytes  length of the address block that follows
//   block     TCP over IPv4: source address, destination address (4 bytes
//             each), source port, destination port (2 bytes each); then
//             type-length-value entries (1-byte type, 2-byte length, value)
//
// Accepted:
//   PROXY, TCP over IPv4  the client is the block's source address; the
//                         entries are checked to lie inside the block and
//                         skipped (none of them is used)
//   LOCAL, any family     a connection the proxy makes for itself (a health
//                         check): the block is skipped unread and the
//                         connection keeps the proxy's own address
// Refused (Error says why): a signature byte that differs (at once, without
// waiting for the rest: a peer that sends a packet instead fails on its first
// byte), a version other than 2, another command, PROXY with any other
// family or transport (IPv6: this server speaks IPv4 only; UNSPEC: the
// proxy does not say who the client is, and taking such clients as the
// proxy itself would count them all as one), a block longer than kMaxBlock
// or too short for the two addresses, an entry that runs past the block.
//
// Feed takes at most Missing() bytes, never a byte behind the header: the
// caller keeps those (they are the first packet's). A connection therefore
// reads exactly Missing() bytes from its socket at a time and leaves the
// packets in the socket for its framer.
//
// Thread rule: none of its own; the connection feeds it under its slot lock.
#pragma once
#include <cstddef>
#include <cstdint>

class ProxyHeaderParser {
 public:
  static constexpr uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  static constexpr size_t kSignatureSize = sizeof kSignature;
  // Signature, version and command, family and transport, block length.
  static constexpr size_t kFixedSize = 16;
  // Largest address block taken: the IPv4 addresses and some 500 bytes of
  // entries, far more than HAProxy sends (it sends none unless configured
  // to); the whole header stays below the smallest segment size, as the
  // protocol promises senders it will.
  static constexpr size_t kMaxBlock = 512;
  static constexpr size_t kMaxHeaderSize = kFixedSize + kMaxBlock;

  static constexpr uint8_t kVersion = 2;  // the high four bits of byte 13
  static constexpr uint8_t kCommandLocal = 0x0;
  static constexpr uint8_t kCommandProxy = 0x1;
  static constexpr uint8_t kTcpOverIpv4 = 0x11;
  static constexpr uint8_t kTcpOverIpv6 = 0x21;
  // Source and destination addresses, source and destination ports.
  static constexpr size_t kIpv4AddressesSize = 12;
  // Type and length of one entry behind the addresses.
  static constexpr size_t kEntryHeadSize = 3;

  enum class State : uint8_t { kReading, kDone, kFailed };
  enum class Command : uint8_t { kLocal, kProxy };

  // Takes bytes of the header from `p` (at most Missing(), so never more
  // than `n`) and returns how many it took. Once the header is complete or
  // refused, takes nothing more.
  size_t Feed(const uint8_t* p, size_t n);

  // Bytes the header still lacks as far as is known: up to the fixed part
  // first, then up to the end of the announced block. 0 once done or failed.
  size_t Missing() const;
  State state() const { return state_; }
  // Bytes taken so far.
  size_t Taken() const { return have_; }

  // kDone only.
  Command command() const { return command_; }
  // kDone with kProxy: the client, address in network order, port in host
  // order.
  uint32_t SourceAddress() const { return source_address_; }
  uint16_t SourcePort() const { return source_port_; }

  // kFailed: why, for the diagnostic log.
  const char* Error() const { return error_; }

  // Whether the first `n` bytes of a stream are at least the whole signature.
  static bool StartsWithSignature(const uint8_t* p, size_t n);

 private:
  size_t BlockLength() const;
  // Checks the fixed part once it is in; false (failed) when refused.
  bool CheckFixedPart();
  // Reads the complete header.
  void Finish();
  void Fail(const char* why);

  uint8_t buf_[kMaxHeaderSize];
  size_t have_ = 0;
  State state_ = State::kReading;
  Command command_ = Command::kLocal;
  uint32_t source_address_ = 0;
  uint16_t source_port_ = 0;
  const char* error_ = "";
};
