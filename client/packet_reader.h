// PacketReader: cuts a received byte stream into packets as a client sees
// them, contiguous or parted (4-byte part prefixes; a zero prefix abandons
// the packet), and checks each one (digest, decompression).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/idea_cipher.h"
#include "net/packet_header.h"

struct ClientPacket {
  PacketHeader head{};        // as decoded: nMsgLen is the plain body length
  uint8_t wire_flag = 0;      // nFlag as received
  int32_t wire_length = 0;    // nMsgLen as received
  std::vector<uint8_t> body;  // plain body
};

class PacketReader {
 public:
  enum class Result { kPacket, kNeedMore, kInvalid };

  // Appends received bytes.
  void Feed(const uint8_t* data, size_t length);
  // The next complete packet, checked with `cipher`. kInvalid on a framing
  // error or a failed check; the stream is then unusable.
  Result Next(const PacketCipher& cipher, ClientPacket* out);
  // The next complete packet as it came: header and body still enciphered,
  // nothing checked (head.nMsgLen is the wire length). For load generators
  // that check only a sample of replies fully.
  Result NextUnchecked(ClientPacket* out);
  size_t Buffered() const { return buffer_.size() - offset_; }

 private:
  // Assembles the next wire packet (header + body); false when incomplete.
  bool Assemble(Result* error);

  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  // The parted packet being assembled.
  bool in_parts_ = false;
  PacketHeader parted_head_{};
  std::vector<uint8_t> parted_body_;
  std::vector<uint8_t> packet_;  // the last assembled wire packet
};
