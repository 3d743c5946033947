// The client's reply reader on arbitrary byte streams, fed in chunks of
// random sizes. Input: bytes 0-15 the cipher key, byte 16 the mode, bytes
// 17-20 the seed of the chunk sizes, then the stream.
//   mode bit 0 clear: the rest is the stream as received. Fed in chunks it
//     must give the same packets and the same end (need more or invalid) as
//     fed whole, through Next (bit 1 set) or NextUnchecked.
//   mode bit 0 set: the rest describes packets (a flags byte, a length byte,
//     the body), which are built as the server builds its replies, some sent
//     in parts and some preceded by an abandoned parted packet. Next must
//     give exactly those bodies, in order, and then ask for more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/packet_reader.h"
#include "net/packet.h"
#include "net/packet_codec.h"

namespace {

constexpr size_t kHeader = 21;

struct Chunks {
  uint32_t state;
  size_t Next() {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 16;
    return r % 4 == 0 ? 1 + r % 7 : 1 + r % 300;  // single bytes and headers cut often
  }
};

struct Seen {
  std::vector<ClientPacket> packets;
  PacketReader::Result end = PacketReader::Result::kNeedMore;
};

bool Same(const ClientPacket& a, const ClientPacket& b) {
  return std::memcmp(&a.head, &b.head, sizeof a.head) == 0 && a.wire_flag == b.wire_flag &&
         a.wire_length == b.wire_length && a.body == b.body;
}

// Takes every packet the reader has; false once the stream is invalid.
bool Drain(PacketReader& reader, const PacketCipher& cipher, bool checked, Seen* seen) {
  for (;;) {
    ClientPacket packet;
    PacketReader::Result r = checked ? reader.Next(cipher, &packet) : reader.NextUnchecked(&packet);
    if (r == PacketReader::Result::kPacket) {
      seen->packets.push_back(std::move(packet));
      continue;
    }
    seen->end = r;
    return r != PacketReader::Result::kInvalid;
  }
}

Seen Read(const std::vector<uint8_t>& stream, const PacketCipher& cipher, bool checked, Chunks* chunks) {
  PacketReader reader;
  Seen seen;
  size_t at = 0;
  do {
    const size_t n = chunks ? std::min(chunks->Next(), stream.size() - at) : stream.size();
    reader.Feed(stream.data() + at, n);
    at += n;
    if (!Drain(reader, cipher, checked, &seen)) break;
  } while (at < stream.size());
  return seen;
}

void CheckRawStream(const std::vector<uint8_t>& stream, const PacketCipher& cipher, bool checked,
                    uint32_t seed) {
  const Seen whole = Read(stream, cipher, checked, nullptr);
  Chunks chunks{seed};
  const Seen cut = Read(stream, cipher, checked, &chunks);
  if (whole.end != cut.end || whole.packets.size() != cut.packets.size()) __builtin_trap();
  for (size_t i = 0; i < whole.packets.size(); ++i)
    if (!Same(whole.packets[i], cut.packets[i])) __builtin_trap();
}

void AppendPrefixed(std::vector<uint8_t>* stream, const uint8_t* data, int32_t length) {
  uint8_t prefix[4];
  std::memcpy(prefix, &length, 4);
  stream->insert(stream->end(), prefix, prefix + 4);
  stream->insert(stream->end(), data, data + length);
}

void CheckBuiltStream(const uint8_t* data, size_t size, const PacketCipher& cipher, uint32_t seed) {
  Chunks chunks{seed};
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<uint16_t> commands;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    size_t length = data[at + 1];
    if (control & 0x10) length *= 64;  // large enough to be compressed and sent in several parts
    at += 2;
    std::vector<uint8_t> body(length);
    for (size_t i = 0; i < length; ++i) body[i] = at + i < size ? data[at + i] : uint8_t(i / 7);
    at += std::min(length, size - at);
    const uint8_t flags = control & (kFlagEnciphered | kFlagCompressed);
    const bool parted = control & 4;
    const uint16_t cmd = uint16_t(1000 + bodies.size());
    Packet* skb = BuildPacket(&cipher, flags, parted ? 1 : 0, cmd, int32_t(control), body.data(),
                              int32_t(body.size()), 0);
    if (!skb) __builtin_trap();
    const int32_t wire = skb->MsgLen();
    if ((control & 8) && wire > 1) {  // a parted packet the sender gave up on after one byte
      stream.insert(stream.end(), skb->buf, skb->buf + kMsgHeadSize);
      stream[stream.size() - kMsgHeadSize + 5] = 1;  // nPartMode
      AppendPrefixed(&stream, skb->Body(), 1);
      const uint8_t zero[4] = {};
      stream.insert(stream.end(), zero, zero + 4);
    }
    if (parted) {
      stream.insert(stream.end(), skb->buf, skb->buf + kMsgHeadSize);
      for (int32_t sent = 0; sent < wire;) {
        const int32_t part = std::min<int32_t>(wire - sent, int32_t(1 + chunks.Next() % kSendPartLen));
        AppendPrefixed(&stream, skb->Body() + sent, part);
        sent += part;
      }
    } else {
      stream.insert(stream.end(), skb->buf, skb->buf + kMsgHeadSize + wire);
    }
    FreePacket(skb);
    bodies.push_back(std::move(body));
    commands.push_back(cmd);
  }
  const Seen seen = Read(stream, cipher, true, &chunks);
  if (seen.end != PacketReader::Result::kNeedMore || seen.packets.size() != bodies.size()) __builtin_trap();
  for (size_t i = 0; i < bodies.size(); ++i)
    if (seen.packets[i].body != bodies[i] || seen.packets[i].head.nCmd != commands[i]) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const PacketCipher cipher(data);
  const uint8_t mode = data[16];
  uint32_t seed;
  std::memcpy(&seed, data + 17, 4);
  data += kHeader;
  size -= kHeader;
  if (mode & 1)
    CheckBuiltStream(data, size, cipher, seed);
  else
    CheckRawStream(std::vector<uint8_t>(data, data + size), cipher, (mode & 2) != 0, seed);
  return 0;
}
