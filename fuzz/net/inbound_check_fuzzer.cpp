// Feeds arbitrary packets to CheckInboundPacket, the inbound check of every
// received packet (decipher, digest, inflate). Any sanitizer report or trap
// is a finding.
//
// Input: byte 0 picks the mode, byte 1 the plain-size bound, the rest is
// the packet.
//   mode 0  the rest as a packet (header included) exactly as received
//   mode 1  the rest as a header whose nFlag is forced to "compressed, not
//           enciphered", then its body: hostile zlib streams reach the
//           inflate without a digest (no fuzz-only build switch is needed)
//   mode 2  the rest as a body, built into a valid packet by BuildPacket
//           (enciphered, compressed when that pays): the check must accept
//           it and give back exactly that body
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/diag_log.h"
#include "net/connection.h"
#include "net/packet_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

const PacketCipher& Cipher() {
  static const uint8_t key[kIdeaKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const PacketCipher cipher(key);
  return cipher;
}

Packet* AsReceived(const uint8_t* data, size_t size, bool force_compressed) {
  if (size < static_cast<size_t>(kMsgHeadSize)) return nullptr;
  const size_t body = size - kMsgHeadSize;
  if (body > static_cast<size_t>(kMaxMsgLen)) return nullptr;
  Packet* skb = NewPacket(body);
  if (!skb) return nullptr;
  std::memcpy(skb->buf, data, size);
  skb->SetMsgLen(static_cast<int32_t>(body));  // the framer guarantees it
  if (force_compressed) skb->buf[4] = kFlagCompressed;
  skb->fill = static_cast<int32_t>(size);
  skb->complete = 1;
  return skb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const int32_t max_plain = (data[1] & 1) ? kPreLoginMaxBody : kMaxUncompressedLen;
  data += 2;
  size -= 2;
  if (mode == 2) {
    const uint8_t flags = kFlagEnciphered | ((size & 1) ? kFlagCompressed : 0);
    Packet* skb = BuildPacket(&Cipher(), flags, 0, 701, 0, data, static_cast<int32_t>(size), 0);
    Check(skb != nullptr);
    skb->fill = kMsgHeadSize + skb->MsgLen();
    skb->complete = 1;
    const bool ok = CheckInboundPacket(Cipher(), &skb, kMaxUncompressedLen);
    Check(ok);
    Check(skb->MsgLen() == static_cast<int32_t>(size));
    Check(size == 0 || std::memcmp(skb->Body(), data, size) == 0);
    Check(skb->Body()[size] == 0);
    FreePacket(skb);
    return 0;
  }
  Packet* skb = AsReceived(data, size, mode == 1);
  if (!skb) return 0;
  if (CheckInboundPacket(Cipher(), &skb, max_plain)) {
    const int32_t len = skb->MsgLen();
    Check(len >= 0 && len <= kMaxUncompressedLen);
    if (skb->Head().nFlag & kFlagCompressed) Check(len <= max_plain);
    Check(skb->Body()[len] == 0);
  }
  FreePacket(skb);
  return 0;
}
