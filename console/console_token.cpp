/*
 * Makes console secrets from the kernel's random source as 32 lowercase hex digits, compares a
 * given secret with the expected one in time that depends only on their lengths, and picks one
 * cookie's value out of a Cookie header; the three functions share no state.
 */
#include "console/console_token.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>

std::string MakeConsoleToken() {
  uint8_t bytes[16] = {};
  size_t got = 0;
  // getrandom may fill fewer bytes than asked or return -1; a short result advances `got` and a
  // non-positive one is simply retried, so the loop ends only when all 16 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += size_t(n);
  }
  std::string token;
  char hex[3];
  for (uint8_t b : bytes) {
    snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

bool TokenMatches(std::string_view expected, std::string_view given) {
  // An empty expected token never matches, so an unset secret is not opened by an empty given one.
  if (expected.empty() || expected.size() != given.size()) return false;
  uint8_t difference = 0;
  // Every differing bit is ORed in and there is no early exit, so the loop always visits every
  // byte.
  for (size_t i = 0; i < expected.size(); ++i) difference |= uint8_t(expected[i] ^ given[i]);
  return difference == 0;
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return std::string(pair.substr(equals + 1));
  }
  return "";
}
