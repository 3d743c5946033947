/*
 * Converts the 184-byte user detail record to and from its stored text at six bits per character,
 * and reads or writes native-order integers at byte offsets inside it. DecodeUserDetail returns
 * nothing unless exactly kUserDetailSize bytes come out.
 */
#include "db/user_records.h"

#include <cstring>
#include <vector>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

// Maps a character to its value by range, with no table lookup; any unlisted character becomes 63.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '_' || c == '!' || c == '*' || c == '+') return 62;
  return 63;
}

}  // namespace

int32_t UserDetail::Int(size_t offset) const {
  int32_t v;
  std::memcpy(&v, bytes + offset, sizeof v);
  return v;
}

void UserDetail::SetInt(size_t offset, int32_t value) { std::memcpy(bytes + offset, &value, sizeof value); }

uint64_t UserDetail::MachineCode() const {
  uint64_t v;
  std::memcpy(&v, bytes + kUserDetailMachineOffset, sizeof v);
  return v;
}

std::string EncodeUserDetail(const UserDetail& detail) {
  std::string text;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t byte : detail.bytes) {
    bits = bits << 8 | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  // The record's 1472 bits give 245 full characters and leave 2 bits, which are shifted to the top
  // of one last character, for 246 in all.
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}

std::optional<UserDetail> DecodeUserDetail(std::string_view text) {
  if (text.empty() || text.size() > 250) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;  // fill
    bits = bits << 6 | uint32_t(SextetOf(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(uint8_t(bits >> count));
    }
  }
  if (out.size() != kUserDetailSize) return std::nullopt;
  UserDetail detail;
  std::memcpy(detail.bytes, out.data(), kUserDetailSize);
  return detail;
}
