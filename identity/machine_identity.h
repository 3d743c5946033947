// The machine code of this computer: a 63-bit number derived from the board
// and BIOS serials, the board model, and one chosen network adapter (or,
// without a usable adapter, the identifier of the system disk).
//
// The adapter choice is remembered per user, so the code stays stable when
// adapters come and go, as long as the remembered one is present.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/settings_keys.h"

class SettingsStore;

// The key text of the remembered adapter record when the setting `EncMacKey`
// is absent (its 15 characters and the terminating NUL key the cipher): the
// default of that row in the key table.
inline constexpr const char* kDefaultAdapterRecordKey = TextSetting("EncMacKey").fallback();

struct NetworkAdapter {
  std::string description;  // words the exclusion and priority rules look at
  std::array<uint8_t, 6> address;
};

// Where the hardware facts come from; tests substitute their own.
class IdentitySources {
 public:
  virtual ~IdentitySources() = default;
  // One line of the identity text per label: the values found for it.
  virtual std::vector<std::string> MainboardSerials() = 0;
  virtual std::vector<std::string> BiosSerials() = 0;
  virtual std::vector<std::string> MainboardModels() = 0;
  // Adapters in the order the system lists them.
  virtual std::vector<NetworkAdapter> Adapters() = 0;
  // Identifier of the disk that holds the system, or empty.
  virtual std::string SystemDiskIdentifier() = 0;
};

// Reads /sys/class/dmi/id, /sys/class/net and /dev/disk/by-id.
std::unique_ptr<IdentitySources> MakeLinuxIdentitySources(std::string sys_root = "");

class MachineIdentity {
 public:
  // `user_store` keeps the remembered adapter record (value `EncMac`, hex).
  MachineIdentity(IdentitySources& sources, SettingsStore& user_store,
                  std::string record_key = kDefaultAdapterRecordKey);

  uint64_t ComputeMachineCode();
  // The text the code is the digest of (kept for diagnostics and tests).
  std::string IdentityText();

 private:
  std::string ChooseAdapterText();  // empty when no adapter is usable
  std::string RememberedAdapterText();
  void Remember(const std::string& adapter_text);

  IdentitySources& sources_;
  SettingsStore& user_store_;
  uint8_t record_key_[16];
};

// The adapter text "%02X" x 6.
std::string AdapterText(const std::array<uint8_t, 6>& address);
// Virtual, VPN and tunnel adapters and degenerate addresses are never used.
bool IsAdapterExcluded(const NetworkAdapter& adapter);
// 2 for wireless, 3 for PCI, otherwise 1.
int AdapterPriority(const NetworkAdapter& adapter);
// The disk-identifier cut: after the last '\\' or '/', at most 50 characters,
// and between the first two '&' (or before a single one).
std::string CutDiskIdentifier(const std::string& instance_id);
