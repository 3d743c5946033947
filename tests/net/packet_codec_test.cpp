// Building and checking packets: compression threshold and fallback, the
// digest over header and body, the uncompressed-length rules, key agreement.
#include "net/packet_codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/md5.h"
#include "net/key_challenge.h"
#include "net/packet.h"

namespace {

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> Compressible(size_t n) {
  std::vector<uint8_t> body(n);
  for (size_t i = 0; i < n; ++i) body[i] = uint8_t('a' + i % 5);
  return body;
}

std::vector<uint8_t> Random(size_t n) {
  std::mt19937 random(7);
  std::vector<uint8_t> body(n);
  for (auto& b : body) b = uint8_t(random());
  return body;
}

// A received copy of an outgoing packet, as the pipeline would hold it.
Packet* Received(const Packet* sent) {
  int32_t len = sent->MsgLen();
  Packet* copy = NewPacket(size_t(len));
  std::memcpy(copy->buf, sent->buf, kMsgHeadSize + size_t(len));
  copy->fill = kMsgHeadSize + len;
  copy->complete = 1;
  return copy;
}

// Builds, transmits and checks; returns the plain body, or nothing when the
// check fails.
struct Trip {
  uint8_t wire_flag;
  int32_t wire_length;
  bool valid;
  std::vector<uint8_t> body;
};

Trip RoundTrip(const std::vector<uint8_t>& body, uint8_t flags) {
  PacketCipher cipher(kKey);
  Packet* sent = BuildPacket(&cipher, flags, 0, 712, -5, body.data(), int32_t(body.size()), 0);
  EXPECT_NE(sent, nullptr);
  Trip trip{sent->Head().nFlag, sent->MsgLen(), false, {}};
  Packet* in = Received(sent);
  FreePacket(sent);
  trip.valid = CheckInboundPacket(cipher, &in);
  if (trip.valid) {
    EXPECT_EQ(in->Head().nCmd, 712);
    EXPECT_EQ(in->Head().nParam, -5);
    EXPECT_EQ(in->Body()[in->MsgLen()], 0) << "the body is zero-terminated";
    trip.body.assign(in->Body(), in->Body() + in->MsgLen());
  }
  FreePacket(in);
  return trip;
}

TEST(PacketCodec, CompressionThresholdAndFallback) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    uint8_t expected_flag;
  };
  const Case cases[] = {
      {"99 bytes stay plain", Compressible(99), 1},
      {"100 bytes are compressed", Compressible(100), 3},
      // Too short for the frequency check to rule out: zlib runs out of room
      // on it, and the next body must still come out whole from the same
      // thread's deflate state.
      {"incompressible 150 bytes", Random(150), 1},
      {"large compressible body", Compressible(1 << 20), 3},
      // zlib cannot shrink these: the body goes out plain instead of being
      // dropped for lack of room.
      {"incompressible 5 KB", Random(5000), 1},
      {"incompressible 50 KB tile", Random(50000), 1},
      {"incompressible 3 MB", Random(3 << 20), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trip trip = RoundTrip(c.body, kFlagEnciphered | kFlagCompressed);
    EXPECT_EQ(trip.wire_flag, c.expected_flag);
    if (c.expected_flag == 1) {
      EXPECT_EQ(trip.wire_length, int32_t(c.body.size()) + 16);
    } else {
      EXPECT_LT(trip.wire_length, int32_t(c.body.size()));
    }
    ASSERT_TRUE(trip.valid);
    EXPECT_EQ(trip.body, c.body);
  }
  Trip plain = RoundTrip(Compressible(500), 0);
  EXPECT_EQ(plain.wire_flag, 0);
  EXPECT_EQ(plain.wire_length, 500);
  EXPECT_EQ(plain.body, Compressible(500));
}

TEST(PacketCodec, EmptyEncipheredBodyIsTheDigestOfTheHeader) {
  PacketCipher cipher(kKey);
  Packet* skb = BuildPacket(&cipher, kFlagEnciphered, 0, 4, 0, nullptr, 0, 0);
  ASSERT_EQ(skb->MsgLen(), 16);
  uint8_t digest[16];
  Md5Digest(skb->buf, 12, digest);
  cipher.Decipher(skb->Body(), 16);
  EXPECT_EQ(std::memcmp(digest, skb->Body(), 16), 0);
  FreePacket(skb);
}

TEST(PacketCodec, DigestCoversHeaderAndBody) {
  PacketCipher cipher(kKey);
  auto body = Compressible(40);
  Packet* sent = BuildPacket(&cipher, kFlagEnciphered, 0, 3, 77, body.data(), 40, 0);
  // nFlag, nPartMode, nCmd and nParam, then body and digest bytes. (A changed
  // nMsgLen changes the framing itself.)
  for (int offset : {4, 5, 6, 7, 8, 11, 12, 30, 12 + 40 + 15}) {
    SCOPED_TRACE(offset);
    Packet* in = Received(sent);
    in->buf[offset] ^= 0x80;
    EXPECT_FALSE(CheckInboundPacket(cipher, &in));
    FreePacket(in);
  }
  Packet* wrong_key = Received(sent);
  EXPECT_FALSE(CheckInboundPacket(PacketCipher(), &wrong_key));
  FreePacket(wrong_key);
  FreePacket(sent);
}

// A compressed packet as a peer could send it: {stated length, stream}.
Packet* CompressedPacket(int32_t stated, const std::vector<uint8_t>& stream, uint8_t flags) {
  Packet* skb = NewPacket(4 + stream.size() + 16);
  PacketHeader head{int32_t(4 + stream.size()), flags, 0, 3, 0};
  std::memcpy(skb->Body(), &stated, 4);
  std::memcpy(skb->Body() + 4, stream.data(), stream.size());
  if (flags & kFlagEnciphered) {
    head.nMsgLen += 16;
    skb->SetHead(head);
    Md5 md5;
    md5.Update(skb->buf, 12 + 4 + stream.size());
    md5.Final(skb->Body() + 4 + stream.size());
    PacketCipher(kKey).Encipher(skb->Body(), size_t(head.nMsgLen));
  } else {
    skb->SetHead(head);
  }
  return skb;
}

TEST(PacketCodec, UncompressedLengthMustMatch) {
  auto plain = Compressible(1000);
  std::vector<uint8_t> stream(plain.size() + 64);
  uLongf size = stream.size();
  compress(stream.data(), &size, plain.data(), plain.size());
  stream.resize(size);
  struct Case {
    int32_t stated;
    bool valid;
  };
  const Case cases[] = {{1000, true},      {0, false},   {-1, false},
                        {31457281, false}, {999, false}, {1001, false}};
  for (uint8_t flags : {uint8_t(kFlagCompressed), uint8_t(kFlagEnciphered | kFlagCompressed)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "flags " << int(flags) << " stated " << c.stated);
      Packet* skb = CompressedPacket(c.stated, stream, flags);
      bool valid = CheckInboundPacket(PacketCipher(kKey), &skb);
      EXPECT_EQ(valid, c.valid);
      if (valid) {
        EXPECT_EQ(std::vector<uint8_t>(skb->Body(), skb->Body() + skb->MsgLen()), plain);
      }
      FreePacket(skb);
    }
  }
  Packet* garbage = CompressedPacket(100, {1, 2, 3, 4, 5}, kFlagCompressed);
  EXPECT_FALSE(CheckInboundPacket(PacketCipher(kKey), &garbage));
  FreePacket(garbage);
}

TEST(PacketCodec, BodyShorterThanTheDigestIsInvalid) {
  Packet* skb = NewPacket(15);
  PacketHeader head{15, kFlagEnciphered, 0, 3, 0};
  skb->SetHead(head);
  EXPECT_FALSE(CheckInboundPacket(PacketCipher(kKey), &skb));
  FreePacket(skb);
}

TEST(PacketCodec, SamePlainBodyGivesSameCiphertext) {
  PacketCipher cipher(kKey);
  auto body = Compressible(64);
  Packet* a = BuildPacket(&cipher, kFlagEnciphered, 0, 4, 0, body.data(), 64, 0);
  Packet* b = BuildPacket(&cipher, kFlagEnciphered, 0, 4, 0, body.data(), 64, 0);
  EXPECT_EQ(std::memcmp(a->buf, b->buf, 12 + 64 + 16), 0);
  FreePacket(a);
  FreePacket(b);
}

// A batch gives each packet byte for byte as BuildPacket would, whatever mix
// of keys, flags, sizes and body parts shares the lanes, and refuses what
// BuildPacket refuses.
TEST(PacketCodec, BatchBuildsTheSameBytesAsOneByOne) {
  struct Case {
    uint8_t flags;
    std::vector<uint8_t> body;
    int32_t length;  // the length passed; -1 refused
  };
  std::vector<Case> cases = {
      {kFlagEnciphered | kFlagCompressed, Random(19968), 19968},
      {kFlagEnciphered | kFlagCompressed, Compressible(5000), 5000},
      {kFlagEnciphered, {}, 0},
      {0, Compressible(300), 300},
      {kFlagEnciphered | kFlagCompressed, Random(99), 99},
      {kFlagEnciphered, Random(10), -1},
  };
  for (int i = 0; i < 30; ++i)
    cases.push_back({kFlagEnciphered | kFlagCompressed, Random(8000 + 997 * i), 8000 + 997 * i});
  std::vector<PacketCipher> ciphers;
  for (size_t i = 0; i < cases.size(); ++i) {
    uint8_t key[16];
    for (int b = 0; b < 16; ++b) key[b] = uint8_t(kKey[b] * (i + 1));
    ciphers.emplace_back(key);
  }
  std::vector<ReplyBuild> batch(cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    batch[i] = ReplyBuild{&ciphers[i],          cases[i].flags,  0,         uint16_t(712 + i), int32_t(i),
                          cases[i].body.data(), cases[i].length, int32_t(i)};
  // Some bodies come in two parts: the packet is the same as of the joined body.
  for (size_t i = 1; i < cases.size(); i += 2) {
    if (cases[i].length <= 0) continue;
    batch[i].length = cases[i].length / 3;
    batch[i].tail = cases[i].body.data() + batch[i].length;
    batch[i].tail_length = cases[i].length - batch[i].length;
  }
  BuildPackets(batch.data(), batch.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Packet* one = BuildPacket(&ciphers[i], cases[i].flags, 0, uint16_t(712 + i), int32_t(i),
                              cases[i].body.data(), cases[i].length, int32_t(i));
    if (cases[i].length < 0) {
      EXPECT_EQ(batch[i].packet, nullptr) << i;
      continue;
    }
    ASSERT_NE(one, nullptr);
    ASSERT_NE(batch[i].packet, nullptr) << i;
    ASSERT_EQ(one->MsgLen(), batch[i].packet->MsgLen()) << i;
    EXPECT_EQ(0, memcmp(one->buf, batch[i].packet->buf, kMsgHeadSize + size_t(one->MsgLen()))) << i;
    EXPECT_EQ(batch[i].packet->request_id, int32_t(i));
    FreePacket(one);
    FreePacket(batch[i].packet);
  }
}

TEST(KeyChallenge, CharactersAndKey) {
  for (int round = 0; round < 200; ++round) {
    char chars[10];
    MakeChallengeChars(chars);
    for (char c : chars) {
      EXPECT_GE(uint8_t(c), 65);
      EXPECT_LE(uint8_t(c), 127);
    }
  }
  const char chars[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  uint8_t key[16], expected[16];
  DeriveKey(chars, key);
  Md5Digest("ABCDEFGHIJ", 10, expected);
  EXPECT_EQ(std::memcmp(key, expected, 16), 0);
}

}  // namespace
