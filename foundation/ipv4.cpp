/*
 * Formats IPv4 addresses as dotted text, taking the first number from the top byte of a host-order
 * value.
 */
#include "foundation/ipv4.h"

#include <arpa/inet.h>

#include <cstdio>

std::string Ipv4Text(uint32_t a) {
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", int(a >> 24), int(a >> 16 & 0xFF), int(a >> 8 & 0xFF),
           int(a & 0xFF));
  return text;
}

std::string FormatIpv4(uint32_t network_order) {
  return Ipv4Text(ntohl(network_order));
}
