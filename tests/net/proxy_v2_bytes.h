// PROXY protocol v2 headers as a load balancer sends them, for the tests:
// built from the named constants of the parser's header, so a test that
// wants a wrong byte says which one.
#pragma once
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/proxy_header_parser.h"

namespace proxy_v2 {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kVersionProxy = ProxyHeaderParser::kVersion << 4 | ProxyHeaderParser::kCommandProxy;
inline constexpr uint8_t kVersionLocal = ProxyHeaderParser::kVersion << 4 | ProxyHeaderParser::kCommandLocal;
inline constexpr uint8_t kUnspecified = 0x00;  // family and transport not given

inline void AppendBe16(Bytes& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Signature, `version_command`, `family`, the block's length, the block.
inline Bytes Header(uint8_t version_command, uint8_t family, const Bytes& block) {
  Bytes out(ProxyHeaderParser::kSignature, ProxyHeaderParser::kSignature + ProxyHeaderParser::kSignatureSize);
  out.push_back(version_command);
  out.push_back(family);
  AppendBe16(out, block.size());
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

inline uint32_t Address(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

// Source and destination (dotted IPv4) and ports: TCP over IPv4.
inline Bytes Ipv4Block(const std::string& source, uint16_t source_port, const std::string& destination,
                       uint16_t destination_port) {
  Bytes out(8);
  const uint32_t s = Address(source), d = Address(destination);
  std::memcpy(out.data(), &s, 4);
  std::memcpy(out.data() + 4, &d, 4);
  AppendBe16(out, source_port);
  AppendBe16(out, destination_port);
  return out;
}

// One type-length-value entry.
inline Bytes Entry(uint8_t type, const Bytes& value) {
  Bytes out{type};
  AppendBe16(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// What HAProxy's send-proxy-v2 sends for a client at `source`:`port`.
inline Bytes ProxyIpv4(const std::string& source, uint16_t port, uint16_t server_port = 1616) {
  return Header(kVersionProxy, ProxyHeaderParser::kTcpOverIpv4,
                Ipv4Block(source, port, "127.0.0.1", server_port));
}

// What HAProxy's check-send-proxy sends before a health check.
inline Bytes Local() {
  return Header(kVersionLocal, kUnspecified, {});
}

}  // namespace proxy_v2
