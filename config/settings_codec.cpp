/*
 * Implements the stored forms of settings values: a 16-hex-digit password digest, and a reversible
 * text codec that enciphers bytes with PacketCipher keyed by the MD5 of a key phrase and prints
 * them as hex groups. Decode strips the separators, parses the hex and deciphers. Machine codes go
 * through the codec as 8 bytes, least significant first.
 */
#include "config/settings_codec.h"

#include <cstdio>
#include <cstring>

#include "crypto/idea_cipher.h"
#include "crypto/md5.h"

namespace {

bool IsUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
int HexValue(char c) {
  return c <= '9' ? c - '0' : c - 'A' + 10;
}

std::optional<std::vector<uint8_t>> ParseHexPairs(std::string_view digits) {
  if (digits.size() % 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!IsUpperHex(digits[i]) || !IsUpperHex(digits[i + 1])) return std::nullopt;
    // HexValue is reached only after IsUpperHex, so lower-case digits fail instead of decoding
    // wrongly; empty input yields an empty vector, not nullopt.
    bytes.push_back(uint8_t(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  }
  return bytes;
}

void EraseFirst(std::string& text, std::string_view what) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.erase(at, what.size());
}

}  // namespace

bool IsPasswordDigest(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!IsUpperHex(c)) return false;
  return true;
}

std::string DigestPassword(std::string_view password) {
  // A text that is already a digest comes back unchanged, so storing a value read back does not
  // hash it twice.
  if (IsPasswordDigest(password)) return std::string(password);
  uint8_t digest[kMd5Size];
  Md5Digest(password.data(), password.size(), digest);
  char text[17];
  // Each snprintf writes two digits and a NUL; the last NUL lands in text[16].
  for (int i = 0; i < 8; ++i) snprintf(text + 2 * i, 3, "%02X", digest[i]);
  return std::string(text, 16);
}

SettingsTextCodec::SettingsTextCodec(std::string_view key_phrase) {
  Md5Digest(key_phrase.data(), key_phrase.size(), key_);
}

std::string SettingsTextCodec::Encode(const void* bytes, size_t length) const {
  std::vector<uint8_t> data(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
  PacketCipher(key_).Encipher(data.data(), data.size());
  std::string text;
  char hex[3];
  for (size_t i = 0; i < data.size(); ++i) {
    // Eight bytes print as "AABBCCDD - EEFF0011", the 19 characters of a machine code.
    if (i > 0 && i % 4 == 0) text += " - ";
    snprintf(hex, sizeof hex, "%02X", data[i]);
    text += hex;
  }
  return text;
}

std::optional<std::vector<uint8_t>> SettingsTextCodec::Decode(std::string_view text) const {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '-') digits += c;
  std::optional<std::vector<uint8_t>> bytes = ParseHexPairs(digits);
  if (bytes) PacketCipher(key_).Decipher(bytes->data(), bytes->size());
  return bytes;
}

std::string SettingsTextCodec::MachineCodeToText(uint64_t code) const {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(code >> (8 * i));
  return Encode(bytes, sizeof bytes);
}

uint64_t SettingsTextCodec::TextToMachineCode(std::string_view text) const {
  std::string cut(text.substr(0, 31));
  // The 19-character form becomes 16 digits once the first " - " is removed; the second erase also
  // accepts "XXXXXXXX-XXXXXXXX".
  EraseFirst(cut, " - ");
  EraseFirst(cut, "-");
  if (cut.size() < 16) return 0;
  std::optional<std::vector<uint8_t>> bytes = ParseHexPairs(std::string_view(cut).substr(0, 16));
  if (!bytes) return 0;
  PacketCipher(key_).Decipher(bytes->data(), bytes->size());
  uint64_t code = 0;
  // Rebuilds the code from byte 7 down, undoing the least-significant-first order of
  // MachineCodeToText.
  for (int i = 7; i >= 0; --i) code = code << 8 | (*bytes)[i];
  return code;
}
