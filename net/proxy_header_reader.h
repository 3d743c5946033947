// ProxyHeaderReader: the PROXY header at the start of one connection from a
// load balancer, read from its socket (see net/proxy_header_parser.h for the
// wire form and what is accepted).
//
// Read takes from the socket only what the header still lacks, so the bytes
// behind it stay there for the connection's framer.
//
// Thread rule: none of its own; the connection calls it under its slot lock.
#pragma once
#include <cstdint>

#include "net/proxy_header_parser.h"

class ProxyHeaderReader {
 public:
  enum class Result {
    kMore,      // the socket has no more now; call again when it is readable
    kComplete,  // the whole header is read and good
    kRefused,   // a bad header, or the peer closed before it was complete (Why)
  };

  Result Read(int sock);
  // After kRefused: why, for the log line.
  const char* Why() const { return why_; }
  // After kComplete: the client in network order: the header's source for a
  // relayed connection, `balancer` for the balancer's own (a health check).
  uint32_t Client(uint32_t balancer) const;

 private:
  ProxyHeaderParser parser_;
  const char* why_ = "";
};
