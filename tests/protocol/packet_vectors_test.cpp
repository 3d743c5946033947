// Whole packets against bytes worked out by an independent implementation of
// the packet format (tests/crypto/known_answers.py: its own IDEA, hashlib's
// MD5, Python's zlib), so a fault shared by the server and the client
// library, which both build and check packets with this code, cannot pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/idea_cipher.h"
#include "known_answers.h"
#include "net/packet.h"
#include "net/packet_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Wire(const Packet* packet) {
  return Bytes(packet->buf, packet->buf + kMsgHeadSize + packet->MsgLen());
}

// A packet as the receive pipeline holds it once all of it has arrived.
Packet* Arrived(const uint8_t* wire, size_t size) {
  Packet* packet = NewPacket(size - kMsgHeadSize);
  std::memcpy(packet->buf, wire, size);
  packet->fill = int32_t(size);
  packet->complete = 1;
  return packet;
}

struct Checked {
  bool valid;
  PacketHeader head;
  std::string body;
};

Checked Check(const uint8_t* wire, size_t size) {
  PacketCipher cipher(known_answers::kPacketKey);
  Packet* packet = Arrived(wire, size);
  Checked out{CheckInboundPacket(cipher, &packet), packet->Head(), {}};
  if (out.valid) out.body.assign(reinterpret_cast<const char*>(packet->Body()), size_t(packet->MsgLen()));
  FreePacket(packet);
  return out;
}

std::string CompressedPlain() {
  std::string text;
  char part[64];
  for (int i = 0; i < known_answers::kCompressedRepeats; ++i) {
    std::snprintf(part, sizeof part, known_answers::kCompressedPlain, i);
    text += part;
  }
  return text;
}

// Outgoing: header, digest and encipherment byte for byte.
TEST(PacketKnownAnswers, BuiltPacketsMatchByteForByte) {
  const struct {
    const char* what;
    uint16_t cmd;
    int32_t param;
    std::string body;
    Bytes wire;
  } cases[] = {
      {"37-byte body", 712, -5, known_answers::kPacketBody,
       Bytes(std::begin(known_answers::kEncipheredPacket), std::end(known_answers::kEncipheredPacket))},
      {"empty body", 11, 0, "",
       Bytes(std::begin(known_answers::kEmptyEncipheredPacket),
             std::end(known_answers::kEmptyEncipheredPacket))},
  };
  PacketCipher cipher(known_answers::kPacketKey);
  for (const auto& c : cases) {
    Packet* packet =
        BuildPacket(&cipher, kFlagEnciphered, 0, c.cmd, c.param, c.body.data(), int32_t(c.body.size()), 0);
    ASSERT_NE(packet, nullptr) << c.what;
    EXPECT_EQ(Wire(packet), c.wire) << c.what;
    FreePacket(packet);
  }
}

// Incoming: the same packets, and a compressed one (zlib stream at another
// level than ours), check and give back header and plain body.
TEST(PacketKnownAnswers, IndependentPacketsCheckAndGiveTheBody) {
  const struct {
    const char* what;
    const uint8_t* wire;
    size_t size;
    uint16_t cmd;
    int32_t param;
    std::string body;
  } cases[] = {
      {"37-byte body", known_answers::kEncipheredPacket, sizeof known_answers::kEncipheredPacket, 712, -5,
       known_answers::kPacketBody},
      {"empty body", known_answers::kEmptyEncipheredPacket, sizeof known_answers::kEmptyEncipheredPacket, 11,
       0, ""},
      {"compressed body", known_answers::kCompressedPacket, sizeof known_answers::kCompressedPacket, 711, 7,
       CompressedPlain()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Checked got = Check(c.wire, c.size);
    ASSERT_TRUE(got.valid);
    EXPECT_EQ(got.head.nCmd, c.cmd);
    EXPECT_EQ(got.head.nParam, c.param);
    EXPECT_EQ(got.head.nMsgLen, int32_t(c.body.size()));
    EXPECT_EQ(got.body, c.body);
  }
}

// One flipped bit anywhere in a known-good packet, header included, makes it
// invalid: the digest covers header and body.
TEST(PacketKnownAnswers, AnyChangedByteIsRefused) {
  const Bytes good(std::begin(known_answers::kEncipheredPacket), std::end(known_answers::kEncipheredPacket));
  for (size_t i = 0; i < good.size(); ++i) {
    if (i < 4) continue;  // nMsgLen: a different length is a different packet to the framer
    Bytes bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(Check(bad.data(), bad.size()).valid) << "byte " << i;
  }
}

}  // namespace
