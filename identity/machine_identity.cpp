/*
 * Turns hardware facts into a 63-bit machine code: IdentityText joins labelled lines for board
 * serials, BIOS serials and board model with one adapter address or, failing that, the system disk
 * id, and ComputeMachineCode hashes that text with MD5. A remembered adapter wins while present.
 * The memory is the user store's `EncMac` value: the 12 adapter hex characters and their MD5
 * digest, enciphered with the 16-byte record key and saved as hex.
 */
#include "identity/machine_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "config/settings_store.h"
#include "crypto/idea_cipher.h"
#include "crypto/md5.h"

namespace {

constexpr size_t kAdapterTextSize = 12;
constexpr size_t kRecordSize = kAdapterTextSize + kMd5Size;
constexpr size_t kMaxValueChars = 127;
constexpr size_t kMaxValues = 256;

bool ContainsNoCase(const std::string& text, const char* word) {
  auto it = std::search(text.begin(), text.end(), word, word + strlen(word),
                        [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
  return it != text.end();
}

// Up to 256 values, each cut to 127 characters and stripped of leading blanks; blank ones are
// dropped. {"  ABC", "DEF"} under "BIOS sn:" gives "BIOS sn:ABC\nDEF\n", and no usable value gives
// "BIOS sn:\n".
void AppendValues(std::string& text, const char* label, const std::vector<std::string>& values) {
  text += label;
  bool any = false;
  for (size_t i = 0; i < values.size() && i < kMaxValues; ++i) {
    std::string value = values[i].substr(0, kMaxValueChars);
    value.erase(0, value.find_first_not_of(' '));
    if (value.empty() || value.find_first_not_of(' ') == std::string::npos) continue;
    text += value + "\n";
    any = true;
  }
  if (!any) text += "\n";
}

std::string ToHex(const uint8_t* data, size_t n) {
  std::string hex;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X", data[i]);
    hex += b;
  }
  return hex;
}

bool FromHex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v;
    if (sscanf(hex.c_str() + i, "%2X", &v) != 1) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

}  // namespace

std::string AdapterText(const std::array<uint8_t, 6>& a) {
  return ToHex(a.data(), a.size());
}

bool IsAdapterExcluded(const NetworkAdapter& adapter) {
  for (const char* word : {"Virtual", "VMware", "SSL", "VPN", "TAP", "VNIC"})
    if (ContainsNoCase(adapter.description, word)) return true;
  const auto& a = adapter.address;
  // Example: 00:00:00:00:00:01 has four later bytes equal to the first and is excluded;
  // 02:11:11:11:11:11 falls to the tail test.
  int same_as_first = int(std::count(a.begin() + 1, a.end(), a[0]));
  bool tail_equal = std::all_of(a.begin() + 2, a.end(), [&](uint8_t b) { return b == a[1]; });
  return same_as_first >= 4 || tail_equal;  // 5 or more of 6 equal the first; bytes 2-6 all equal
}

int AdapterPriority(const NetworkAdapter& adapter) {
  if (ContainsNoCase(adapter.description, "Wireless")) return 2;
  if (ContainsNoCase(adapter.description, "PCI")) return 3;
  return 1;
}

// Example: "SCSI\Disk&Ven_X\4&1a2b&0&000" keeps "4&1a2b&0&000" and gives "1a2b"; "ab&cd" gives
// "ab"; an id without '&' comes back cut to 50 characters.
std::string CutDiskIdentifier(const std::string& instance_id) {
  size_t slash = instance_id.find_last_of("\\/");
  std::string id = instance_id.substr(slash == std::string::npos ? 0 : slash + 1, 50);
  size_t first = id.find('&');
  if (first == std::string::npos) return id;
  size_t second = id.find('&', first + 1);
  return second == std::string::npos ? id.substr(0, first) : id.substr(first + 1, second - first - 1);
}

MachineIdentity::MachineIdentity(IdentitySources& sources, SettingsStore& user_store, std::string record_key)
    : sources_(sources), user_store_(user_store) {
  std::memset(record_key_, 0, sizeof record_key_);
  // Zero-padded or truncated to 16 bytes, so a 15-character key plus its NUL fills it exactly.
  std::memcpy(record_key_, record_key.data(), std::min(record_key.size(), sizeof record_key_));
}

std::string MachineIdentity::RememberedAdapterText() {
  std::vector<uint8_t> record;
  // The hex must decode to exactly 12 + kMd5Size bytes; an empty or other-sized value means
  // nothing is remembered.
  if (!FromHex(user_store_.GetString("EncMac"), &record) || record.size() != kRecordSize) return {};
  PacketCipher(record_key_).Decipher(record.data(), record.size());
  uint8_t digest[kMd5Size];
  Md5Digest(record.data(), kAdapterTextSize, digest);
  // A digest mismatch, as from a record enciphered with another key, counts as no record.
  if (std::memcmp(digest, record.data() + kAdapterTextSize, kMd5Size) != 0) return {};
  return std::string(reinterpret_cast<char*>(record.data()), kAdapterTextSize);
}

void MachineIdentity::Remember(const std::string& adapter_text) {
  uint8_t record[kRecordSize] = {};
  std::memcpy(record, adapter_text.data(), std::min(adapter_text.size(), kAdapterTextSize));
  Md5Digest(record, kAdapterTextSize, record + kAdapterTextSize);
  PacketCipher(record_key_).Encipher(record, sizeof record);
  user_store_.WriteString("EncMac", ToHex(record, sizeof record).c_str());
}

std::string MachineIdentity::ChooseAdapterText() {
  std::string remembered = RememberedAdapterText();
  std::string kept;
  int kept_priority = 0;
  for (const NetworkAdapter& adapter : sources_.Adapters()) {
    if (IsAdapterExcluded(adapter)) continue;
    std::string text = AdapterText(adapter.address);
    if (!remembered.empty() && text == remembered) return text;  // the record stays as it is
    int priority = AdapterPriority(adapter);
    // Strict comparison keeps the first adapter of the highest priority: wireless, then two PCI
    // adapters, gives the first PCI one.
    if (priority > kept_priority) {
      kept = text;
      kept_priority = priority;
    }
  }
  // Reached only when the remembered adapter was not found, so the record is rewritten, even with
  // an empty choice.
  Remember(kept);
  return kept;
}

std::string MachineIdentity::IdentityText() {
  std::string text;
  AppendValues(text, "Mainboard sn:", sources_.MainboardSerials());
  AppendValues(text, "BIOS sn:", sources_.BiosSerials());
  AppendValues(text, "Mainboard model:", sources_.MainboardModels());
  std::string adapter = ChooseAdapterText();
  if (!adapter.empty())
    text += "Mac addr:" + adapter;
  else
    text += "Partition sn:" + sources_.SystemDiskIdentifier().substr(0, 99);
  text += "\n";
  return text;
}

uint64_t MachineIdentity::ComputeMachineCode() {
  std::string text = IdentityText();
  uint8_t digest[kMd5Size];
  Md5Digest(text.data(), text.size(), digest);
  uint64_t code = 0;
  // Reads the first 8 digest bytes little-endian: 01 02 .. 08 gives 0x0807060504030201; clearing
  // the top bit keeps 63 bits.
  for (int i = 7; i >= 0; --i) code = code << 8 | digest[i];
  return code & 0x7FFFFFFFFFFFFFFFull;
}
