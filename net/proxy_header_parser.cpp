/*
 * Parses the PROXY v2 header a piece at a time. Feed copies bytes into a fixed buffer, never more
 * than Missing() says the header still lacks, and checks each new signature byte as it arrives. It
 * runs CheckFixedPart when the 16-byte fixed part first becomes whole, and Finish once the
 * announced block is in. Missing grows in two steps: first up to the fixed size, then, once the
 * length field is known, up to the block's end. Fail and Finish end reading by moving the state
 * away from kReading, which stops the Feed loop.
 */
#include "net/proxy_header_parser.h"

#include <algorithm>
#include <cstring>

namespace {

// Big-endian 16-bit read: bytes 0x01 0x02 give 0x0102 = 258.
uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

bool ProxyHeaderParser::StartsWithSignature(const uint8_t* p, size_t n) {
  return n >= kSignatureSize && std::memcmp(p, kSignature, kSignatureSize) == 0;
}

size_t ProxyHeaderParser::BlockLength() const {
  // Bytes 14 and 15 of the fixed part; Missing reads them only once have_ has reached kFixedSize.
  return Be16(buf_ + 14);
}

size_t ProxyHeaderParser::Missing() const {
  if (state_ != State::kReading) return 0;
  if (have_ < kFixedSize) return kFixedSize - have_;
  // Example: a block length of 12 with 16 bytes in gives 16 + 12 - 16 = 12 more.
  return kFixedSize + BlockLength() - have_;
}

void ProxyHeaderParser::Fail(const char* why) {
  state_ = State::kFailed;
  error_ = why;
}

size_t ProxyHeaderParser::Feed(const uint8_t* p, size_t n) {
  size_t taken = 0;
  while (state_ == State::kReading && taken < n) {
    const size_t start = have_;
    // Because take never exceeds Missing, buf_ cannot overflow: before the fixed check it stops at
    // kFixedSize, and after it BlockLength has been held to kMaxBlock.
    const size_t take = std::min(Missing(), n - taken);
    std::memcpy(buf_ + have_, p + taken, take);
    have_ += take;
    taken += take;
    // Only the bytes new in this round that fall inside the signature are compared, so each is
    // checked once.
    for (size_t i = start; i < std::min(have_, kSignatureSize); ++i) {
      if (buf_[i] != kSignature[i]) {
        // Taken up to the byte that differs, and no further.
        taken -= have_ - (i + 1);
        // Example: 5 bytes arrive with the third differing: i is 2, taken drops by 5 - 3 = 2 and
        // have_ becomes 3.
        have_ = i + 1;
        Fail("no PROXY protocol v2 signature");
        return taken;
      }
    }
    // The test on start makes the check run only in the round that completes the fixed part, never
    // again later.
    if (start < kFixedSize && have_ == kFixedSize && !CheckFixedPart()) return taken;
    // With an empty block, Missing is 0 right after the fixed part and Finish runs in the same
    // round.
    if (have_ >= kFixedSize && Missing() == 0) Finish();
  }
  return taken;
}

bool ProxyHeaderParser::CheckFixedPart() {
  const uint8_t version = buf_[12] >> 4;
  const uint8_t command = buf_[12] & 0x0F;
  if (version != kVersion) {
    Fail("not version 2");
  } else if (command != kCommandLocal && command != kCommandProxy) {
    Fail("unknown command");
  } else if (BlockLength() > kMaxBlock) {
    Fail("address block too long");
  } else if (command == kCommandProxy && buf_[13] == kTcpOverIpv6) {
    Fail("TCP over IPv6 (this server takes IPv4 clients only)");
  } else if (command == kCommandProxy && buf_[13] != kTcpOverIpv4) {
    Fail("address family other than TCP over IPv4");
  } else if (command == kCommandProxy && BlockLength() < kIpv4AddressesSize) {
    Fail("address block too short for TCP over IPv4");
  } else {
    command_ = command == kCommandProxy ? Command::kProxy : Command::kLocal;
    return true;
  }
  return false;
}

void ProxyHeaderParser::Finish() {
  if (command_ == Command::kLocal) {
    state_ = State::kDone;
    return;
  }
  const uint8_t* block = buf_ + kFixedSize;
  const size_t length = BlockLength();
  // Entries behind the addresses are skipped, but only whole ones: a header
  // that does not add up is not trusted for the address either.
  for (size_t at = kIpv4AddressesSize; at < length;) {
    // Both tests subtract only from what remains past at, which the loop condition keeps above
    // zero, so nothing wraps.
    if (length - at < kEntryHeadSize || length - at - kEntryHeadSize < Be16(block + at + 1)) {
      Fail("an entry runs past the address block");
      return;
    }
    // Example: block length 20; the addresses end at 12, an entry of length 5 spans 3 + 5 bytes,
    // so at becomes 20 and the loop ends.
    at += kEntryHeadSize + Be16(block + at + 1);
  }
  std::memcpy(&source_address_, block, 4);  // stays in network order
  // The source port sits at offset 8, after the two 4-byte addresses.
  source_port_ = Be16(block + 8);
  state_ = State::kDone;
}
