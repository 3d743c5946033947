// Building outgoing packets and checking incoming ones.
//
// Outgoing order: header, optional compression (bodies of 100 bytes and
// more), then digest and encipherment. The digest covers the 12 header bytes
// carrying the final nMsgLen and the body as sent, so any change to the
// header in transit is caught. Incoming packets run the same steps backwards.
#pragma once
#include <cstdint>

#include "crypto/idea_cipher.h"
#include "net/packet.h"

// zlib level of outgoing bodies. Any valid zlib stream is accepted by the
// peers; the fastest level is chosen because most large replies are map
// tiles that are already compressed.
constexpr int kPacketCompressLevel = 1;

// Makes a complete outgoing packet. `cipher` is needed only when `flags` has
// kFlagEnciphered. A compressed body that would not be smaller than the plain
// one goes out plain, with kFlagCompressed cleared; so does a body whose
// first 4 KB have byte frequencies too even to save a sixteenth (already
// compressed data such as tiles), without a trial. Null when the buffer
// cannot be allocated or zlib fails.
Packet* BuildPacket(const PacketCipher* cipher, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
                    const void* body, int32_t length, int32_t request_id);

// One reply of a batch: BuildPacket's arguments, and the packet made.
struct ReplyBuild {
  const PacketCipher* cipher = nullptr;  // needed with kFlagEnciphered
  uint8_t flags = 0;
  uint8_t part_mode = 0;
  uint16_t cmd = 0;
  int32_t param = 0;
  const void* body = nullptr;
  int32_t length = 0;
  int32_t request_id = 0;
  // More body bytes, sent right behind `body` as if one body of length +
  // tail_length bytes: a large payload goes into the packet without first
  // being copied behind its head.
  const void* tail = nullptr;
  int32_t tail_length = 0;
  Packet* packet = nullptr;  // out: as BuildPacket returns it
};

// Builds every reply exactly as BuildPacket would; the digests and the
// encipherments of the batch run side by side in SIMD lanes (md5_lanes.h,
// cipher_lanes.h), which is where a batch of large replies spends its time.
void BuildPackets(ReplyBuild* replies, size_t count);

// Deciphers and verifies, then decompresses a complete incoming packet.
// On success `*skb` holds the plain packet (a decompressed packet replaces
// the node, freeing the old one) with nMsgLen the plain body length and a
// zero byte behind the body. On failure `*skb` is untouched and still the
// caller's to free. A compressed body whose announced plain length exceeds
// `max_plain` is refused before anything is inflated.
bool CheckInboundPacket(const PacketCipher& cipher, Packet** skb, int32_t max_plain = kMaxUncompressedLen);
