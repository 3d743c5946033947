// Dotted-quad texts of IPv4 addresses.
#pragma once
#include <cstdint>
#include <string>

// An address whose top byte is the first number, as "%d.%d.%d.%d".
std::string Ipv4Text(uint32_t host_order);
// An address as it sits in a sockaddr_in (network order).
std::string FormatIpv4(uint32_t network_order);
