// The 12-byte packet header and the limits of the wire format.
//
// Every packet is a PacketHeader followed by nMsgLen body bytes. All integers
// on the wire are little-endian; the structure is read and written with
// memcpy on this little-endian platform.
#pragma once
#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

#pragma pack(push, 1)
struct PacketHeader {
  int32_t nMsgLen;    // body bytes on the wire (after compression, digest included)
  uint8_t nFlag;      // kFlagEnciphered | kFlagCompressed
  uint8_t nPartMode;  // 0: contiguous body; non-zero: body in prefixed parts
  uint16_t nCmd;
  int32_t nParam;  // request tag, or reply result code
};
#pragma pack(pop)
static_assert(sizeof(PacketHeader) == 12, "tagMsgHead is a fixed wire record");

constexpr int kMsgHeadSize = 12;

// Bit 0: body enciphered and followed by its 16-byte MD5 digest.
constexpr uint8_t kFlagEnciphered = 1;
// Bit 1: body is {int32 plain length, zlib stream}.
constexpr uint8_t kFlagCompressed = 2;

constexpr int32_t kMaxMsgLen = 6291456;            // largest body on the wire
constexpr int32_t kMaxUncompressedLen = 31457280;  // largest plain body of a compressed packet
constexpr int32_t kCompressMinBody = 100;          // shorter bodies are never compressed
constexpr int32_t kDigestSize = 16;
constexpr int32_t kMaxRecvPartLen = 1536;  // largest part a peer may announce
constexpr int32_t kSendPartLen = 1000;     // parts of the server's own parted replies

// Commands the engine itself generates; they never come from the wire.
constexpr uint16_t kCmdConnectionAccepted = 1;
constexpr uint16_t kCmdConnectionClosed = 2;
