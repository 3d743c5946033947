/*
 * Converts the ListenAddress setting to a network-order IPv4 address and back to dotted text.
 */
#include "config/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "config/setting_values.h"

uint32_t ReadListenAddress(const SettingsStore& store) {
  const std::string text = ReadText(store, "ListenAddress");
  in_addr address{};
  // Text that inet_pton cannot parse also yields INADDR_ANY, the same as an empty setting.
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) return htonl(INADDR_ANY);
  return address.s_addr;
}

std::string ListenAddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}
