/*
 * Reads one connection's PROXY header from its socket into the parser, asking recv for exactly
 * Missing() bytes so no packet byte behind the header leaves the socket; the result tells the
 * caller to wait for readability, go on, or close.
 */
#include "net/proxy_header_reader.h"

#include <sys/socket.h>

#include <cerrno>

ProxyHeaderReader::Result ProxyHeaderReader::Read(int sock) {
  uint8_t buf[ProxyHeaderParser::kMaxHeaderSize];
  while (parser_.state() == ProxyHeaderParser::State::kReading) {
    // Missing is above zero while the parser reads, so a 0 from recv here means the peer closed.
    const ssize_t got = recv(sock, buf, parser_.Missing(), 0);
    if (got > 0) {
      parser_.Feed(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Result::kMore;  // the rest comes with a later pass
    } else {
      // Reached on a close (got == 0) and on any error other than EINTR and would-block.
      why_ = parser_.Taken() == 0 ? "closed without a PROXY header"
                                  : "closed before its PROXY header was complete";
      return Result::kRefused;
    }
  }
  if (parser_.state() == ProxyHeaderParser::State::kFailed) {
    why_ = parser_.Error();
    return Result::kRefused;
  }
  return Result::kComplete;
}

uint32_t ProxyHeaderReader::Client(uint32_t balancer) const {
  // For LOCAL the balancer's own address stands for the client.
  return parser_.command() == ProxyHeaderParser::Command::kProxy ? parser_.SourceAddress() : balancer;
}
