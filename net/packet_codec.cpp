#include "net/packet_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "crypto/cipher_lanes.h"
#include "crypto/md5.h"
#include "crypto/md5_lanes.h"

namespace {

void DigestPacket(const uint8_t* head, const uint8_t* body, size_t body_length, uint8_t digest[kMd5Size]) {
  Md5 md5;
  md5.Update(head, kMsgHeadSize);
  md5.Update(body, body_length);
  md5.Final(digest);
}

// Large bodies are mostly map tiles, already compressed: deflating them
// costs more than enciphering them and saves nothing. The byte frequencies
// of a sample from the start of the body decide whether the attempt is worth
// it: when even an ideal code of single bytes would not save a sixteenth,
// the body is taken as already compressed. The entropy of a short sample
// reads low (a few hundred bytes cannot show all 256 values evenly), so it
// gets the usual small-sample correction of (distinct values - 1) / (2 ln 2)
// bits; with it, random bodies of 300 bytes and more are recognised.
// (Deflate could still win on long repeats of high-entropy data; such bodies
// then go out plain, which stays valid.)
constexpr size_t kProbeBytes = 4096;

// c * log2(c) for every count a probe can reach, so that the sample's
// entropy, n log2 n - sum of c log2 c, costs no logarithm per byte value.
const double* CountLogs() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kProbeBytes + 1, 0.0);
    for (size_t c = 1; c <= kProbeBytes; ++c) t[c] = double(c) * std::log2(double(c));
    return t;
  }();
  return table.data();
}

// Four tables of counts, so that runs of one byte value do not wait on the
// same counter.
void CountBytes(const uint8_t* p, size_t n, uint32_t counts[4][256]) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][p[i]];
}

bool LooksCompressible(const uint8_t* head, size_t head_length, const uint8_t* tail, size_t tail_length) {
  const size_t from_head = std::min(head_length, kProbeBytes);
  const size_t from_tail = std::min(tail_length, kProbeBytes - from_head);
  const size_t n = from_head + from_tail;
  uint32_t counts[4][256] = {};
  CountBytes(head, from_head, counts);
  CountBytes(tail, from_tail, counts);
  const double* count_log = CountLogs();
  double sum = 0;
  int distinct = 0;
  for (int v = 0; v < 256; ++v) {
    uint32_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    sum += count_log[c];
    distinct += c != 0;
  }
  double bits = count_log[n] - sum + (distinct - 1) / (2 * std::log(2.0));
  return bits / 8 <= static_cast<double>(n - n / 16);
}

// One deflate state per thread that builds packets, reset for every body.
// Setting a state up takes about 256 KB of fresh memory (window, hash chains,
// pending buffer) and clears its 64 KB hash table: some 50 us for a 300-byte
// body, where a reset costs about 7 us and the reply's cipher about 4 us.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit(&stream_, kPacketCompressLevel) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `length` bytes into at most `*room` bytes, as compress2 at
  // the packet level would: Z_OK with `*room` set to the stream size,
  // Z_BUF_ERROR when the stream does not fit, another code on failure.
  int Compress(const void* in, uLong length, Bytef* out, uLongf* room) {
    if (!ok_ || deflateReset(&stream_) != Z_OK) return Z_STREAM_ERROR;
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    stream_.avail_in = static_cast<uInt>(length);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(*room);
    int rc = deflate(&stream_, Z_FINISH);
    if (rc == Z_STREAM_END) {
      *room = stream_.total_out;
      return Z_OK;
    }
    return rc == Z_OK || rc == Z_BUF_ERROR ? Z_BUF_ERROR : rc;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// Writes {N, zlib stream} behind the header. False when the stream would not
// make the body smaller; -1 on a zlib failure other than lack of room.
int CompressBody(Packet* skb, const void* body, int32_t length) {
  uint8_t* out = skb->Body();
  std::memcpy(out, &length, 4);
  // Room for strictly less than the plain body: a stream that does not fit
  // is not worth sending compressed.
  uLongf room = static_cast<uLongf>(length - 5);
  thread_local Deflater deflater;
  int rc = deflater.Compress(body, static_cast<uLong>(length), out + 4, &room);
  if (rc == Z_OK) return static_cast<int>(4 + room);
  return rc == Z_BUF_ERROR ? 0 : -1;
}

// Everything of BuildPacket before the digest: the buffer, the body (its two
// parts joined, compressed when worth it) and the header with the final
// nMsgLen. `*wire_length` is the body length as sent, without the digest.
Packet* PreparePacket(uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param, const void* body,
                      int32_t length, const void* tail, int32_t tail_length, int32_t request_id,
                      int32_t* wire_length) {
  if (length < 0 || tail_length < 0 || length > kMaxUncompressedLen - tail_length) return nullptr;
  const int32_t total = length + tail_length;
  Packet* skb = NewPacket(static_cast<size_t>(total) + 68);
  if (!skb) return nullptr;
  skb->request_id = request_id;
  if (total < kCompressMinBody) flags &= ~kFlagCompressed;
  const auto* head_bytes = static_cast<const uint8_t*>(body);
  const auto* tail_bytes = static_cast<const uint8_t*>(tail);
  if ((flags & kFlagCompressed) &&
      !LooksCompressible(head_bytes, size_t(length), tail_bytes, size_t(tail_length)))
    flags &= ~kFlagCompressed;

  *wire_length = total;
  if (flags & kFlagCompressed) {
    std::vector<uint8_t> joined;
    if (tail_length > 0) {  // deflate wants the body in one piece
      joined.assign(head_bytes, head_bytes + length);
      joined.insert(joined.end(), tail_bytes, tail_bytes + tail_length);
    }
    int compressed = CompressBody(skb, tail_length > 0 ? joined.data() : body, total);
    if (compressed < 0) {
      FreePacket(skb);
      return nullptr;
    }
    if (compressed > 0)
      *wire_length = compressed;
    else
      flags &= ~kFlagCompressed;
  }
  if (!(flags & kFlagCompressed)) {
    if (length > 0) std::memcpy(skb->Body(), body, size_t(length));
    if (tail_length > 0) std::memcpy(skb->Body() + length, tail, size_t(tail_length));
  }

  PacketHeader head{};
  head.nMsgLen = *wire_length + ((flags & kFlagEnciphered) ? kDigestSize : 0);
  head.nFlag = flags;
  head.nPartMode = part_mode;
  head.nCmd = cmd;
  head.nParam = param;
  skb->SetHead(head);
  return skb;
}

}  // namespace

Packet* BuildPacket(const PacketCipher* cipher, uint8_t flags, uint8_t part_mode, uint16_t cmd, int32_t param,
                    const void* body, int32_t length, int32_t request_id) {
  int32_t wire_length = 0;
  Packet* skb =
      PreparePacket(flags, part_mode, cmd, param, body, length, nullptr, 0, request_id, &wire_length);
  if (skb && (flags & kFlagEnciphered)) {
    DigestPacket(skb->buf, skb->Body(), wire_length, skb->Body() + wire_length);
    cipher->Encipher(skb->Body(), wire_length + kDigestSize);
  }
  return skb;
}

void BuildPackets(ReplyBuild* replies, size_t count) {
  std::vector<DigestJob> digests;
  std::vector<CipherJob> ciphers;
  digests.reserve(count);
  ciphers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ReplyBuild& r = replies[i];
    int32_t wire_length = 0;
    r.packet = PreparePacket(r.flags, r.part_mode, r.cmd, r.param, r.body, r.length, r.tail, r.tail_length,
                             r.request_id, &wire_length);
    if (!r.packet || !(r.flags & kFlagEnciphered)) continue;
    // The digest covers the header and the body, which lie one after the
    // other in the buffer, and goes right behind the body.
    uint8_t* body = r.packet->Body();
    digests.push_back({r.packet->buf, size_t(kMsgHeadSize + wire_length), body + wire_length});
    ciphers.push_back({r.cipher, body, size_t(wire_length + kDigestSize)});
  }
  Md5Many(digests.data(), digests.size());
  EncipherMany(ciphers.data(), ciphers.size());
}

namespace {

bool VerifyDigest(const PacketCipher& cipher, Packet* skb) {
  int32_t length = skb->MsgLen();
  if (length < kDigestSize) return false;
  cipher.Decipher(skb->Body(), length);
  uint8_t digest[kMd5Size];
  DigestPacket(skb->buf, skb->Body(), length - kDigestSize, digest);
  if (std::memcmp(digest, skb->Body() + length - kDigestSize, kDigestSize) != 0) return false;
  skb->SetMsgLen(length - kDigestSize);
  return true;
}

Packet* Decompress(const Packet* skb, int32_t max_plain) {
  int32_t length = skb->MsgLen();
  if (length < 4) return nullptr;
  int32_t plain;
  std::memcpy(&plain, skb->Body(), 4);
  if (plain < 1 || plain > std::min(max_plain, kMaxUncompressedLen)) return nullptr;
  Packet* out = NewPacket(static_cast<size_t>(plain) + 100);
  if (!out) return nullptr;
  uLongf produced = static_cast<uLongf>(plain) + 100;
  int rc = uncompress(out->Body(), &produced, skb->Body() + 4, static_cast<uLong>(length - 4));
  if (rc != Z_OK || produced != static_cast<uLongf>(plain)) {
    FreePacket(out);
    return nullptr;
  }
  std::memcpy(out->buf, skb->buf, kMsgHeadSize);
  out->SetMsgLen(plain);
  out->fill = kMsgHeadSize + plain;
  out->complete = 1;
  return out;
}

}  // namespace

bool CheckInboundPacket(const PacketCipher& cipher, Packet** skb, int32_t max_plain) {
  Packet* in = *skb;
  uint8_t flags = in->Head().nFlag;
  if ((flags & kFlagEnciphered) && !VerifyDigest(cipher, in)) return false;
  if (flags & kFlagCompressed) {
    Packet* plain = Decompress(in, max_plain);
    if (!plain) return false;
    FreePacket(in);
    *skb = in = plain;
  }
  in->Body()[in->MsgLen()] = 0;
  return true;
}
