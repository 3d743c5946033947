/*
 * Checks how a machine identity is built from hardware sources and kept across calls: which
 * adapters are excluded and how they rank, how disk identifiers are cut, what the identity text
 * says, and the 63-bit machine code taken from its MD5 digest. FakeSources gives MachineIdentity
 * fixed serials. Its public board_serials and adapters can be changed between calls to see whether
 * the chosen adapter moves. The chosen adapter is stored in a SettingsStore under the key EncMac,
 * so each fixture test gets a file named by process id, removed before and after it. The last test
 * runs the Linux sources against a fake sys tree in a temporary directory.
 */
#include "identity/machine_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/settings_store.h"
#include "crypto/md5.h"

namespace fs = std::filesystem;

namespace {

// BIOS-1 is returned with leading spaces but the expected text shows BIOS sn:BIOS-1, so the
// identity trims them. The empty model list gives an empty Mainboard model line.
class FakeSources : public IdentitySources {
 public:
  std::vector<std::string> MainboardSerials() override { return board_serials; }
  std::vector<std::string> BiosSerials() override { return {"  BIOS-1"}; }
  std::vector<std::string> MainboardModels() override { return {}; }
  std::vector<NetworkAdapter> Adapters() override { return adapters; }
  std::string SystemDiskIdentifier() override { return "WD-1234"; }

  std::vector<std::string> board_serials{"MB-77"};
  std::vector<NetworkAdapter> adapters;
};

NetworkAdapter Adapter(std::string description, std::array<uint8_t, 6> address) {
  return {description, address};
}

// None of the three addresses has five equal bytes, so in the rule table their exclusion depends
// on the description alone.
const std::array<uint8_t, 6> kWired{0x00, 0x1B, 0x21, 0x3A, 0x4C, 0x5D};
const std::array<uint8_t, 6> kWireless{0x10, 0x02, 0xB5, 0x11, 0x22, 0x33};
const std::array<uint8_t, 6> kOther{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

class MachineIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Removing the file first stops a record
    // left by an earlier run from deciding which adapter is remembered.
    path_ = (fs::temp_directory_path() / ("kmap_identity_" + std::to_string(getpid()) + ".json")).string();
    fs::remove(path_);
  }
  void TearDown() override { fs::remove(path_); }
  std::string path_;
};

// Each excluded description here names VMware, Virtual, tap, tun or VPN; the last two rows are
// excluded by their address instead. The wireless adapter gets 2 although its description also
// says PCI. Priority is checked only for adapters that are not excluded.
TEST(AdapterRules, ExclusionAndPriority) {
  const struct {
    NetworkAdapter adapter;
    bool excluded;
    int priority;
  } cases[] = {
      {Adapter("eth0 e1000e PCI", kWired), false, 3},
      {Adapter("wlan0 iwlwifi PCI Wireless", kWireless), false, 2},
      {Adapter("eth1 usb", kOther), false, 1},
      {Adapter("vmnet1 VMware", kOther), true, 0},
      {Adapter("docker0 bridge Virtual", kOther), true, 0},
      {Adapter("tap0 tun", kOther), true, 0},
      {Adapter("tun0 openvpn VPN", kOther), true, 0},
      {Adapter("eth2", {0, 0, 0, 0, 0, 1}), true, 0},     // five of six equal the first byte
      {Adapter("eth3", {0x12, 7, 7, 7, 7, 7}), true, 0},  // bytes 2 to 6 all equal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAdapterExcluded(c.adapter), c.excluded) << c.adapter.description;
    if (!c.excluded) {
      EXPECT_EQ(AdapterPriority(c.adapter), c.priority) << c.adapter.description;
    }
  }
}

// An identifier without & or a backslash passes unchanged. The 4&2B1E0F&0&000000 tail of a device
// path yields its second field, abc&def yields abc, and 60 characters come back as 50.
TEST(DiskIdentifier, CutRules) {
  EXPECT_EQ(CutDiskIdentifier("SCSI\\DISK&VEN_WDC&PROD_X\\4&2B1E0F&0&000000"), "2B1E0F");
  EXPECT_EQ(CutDiskIdentifier("ata-WDC_WD10EZEX_WD-WCC6Y1234567"), "ata-WDC_WD10EZEX_WD-WCC6Y1234567");
  EXPECT_EQ(CutDiskIdentifier("abc&def"), "abc");
  EXPECT_EQ(CutDiskIdentifier(std::string(60, 'x')).size(), 50u);
}

TEST_F(MachineIdentityTest, PciAdapterIsChosenRememberedAndKept) {
  FakeSources sources;
  sources.adapters = {Adapter("wlan0 Wireless", kWireless), Adapter("eth0 PCI", kWired)};
  SettingsStore user(path_);
  MachineIdentity identity(sources, user);
  EXPECT_EQ(identity.IdentityText(),
            "Mainboard sn:MB-77\nBIOS sn:BIOS-1\nMainboard model:\nMac addr:001B213A4C5D\n");
  uint64_t code = identity.ComputeMachineCode();
  EXPECT_EQ(code >> 63, 0u);

  std::string text = identity.IdentityText();
  uint8_t digest[16];
  Md5Digest(text.data(), text.size(), digest);
  uint64_t expected = 0;
  // The first eight digest bytes are read little-endian: the loop starts at digest[7], so that
  // byte ends up on top and digest[0] ends up in the low byte. Bit 63 is then masked off.
  for (int i = 7; i >= 0; --i) expected = expected << 8 | digest[i];
  EXPECT_EQ(code, expected & 0x7FFFFFFFFFFFFFFFull);

  // A better adapter added later does not move the choice while the remembered one exists.
  std::string record = user.GetString("EncMac");
  EXPECT_EQ(record.size(), 56u);
  // eth9 PCI ranks 3 like the remembered eth0 and comes first in the list, yet the code and the
  // 56-character record stay the same.
  sources.adapters.insert(sources.adapters.begin(), Adapter("eth9 PCI", kOther));
  EXPECT_EQ(identity.ComputeMachineCode(), code);
  EXPECT_EQ(user.GetString("EncMac"), record);

  // Once it is gone, a new choice is made and recorded.
  sources.adapters = {Adapter("wlan0 Wireless", kWireless)};
  // With only the wireless adapter left, the remembered address is not found, so the code changes
  // and EncMac is rewritten.
  EXPECT_NE(identity.ComputeMachineCode(), code);
  EXPECT_NE(user.GetString("EncMac"), record);
}

TEST_F(MachineIdentityTest, DamagedRecordIsIgnoredAndOverwritten) {
  FakeSources sources;
  sources.adapters = {Adapter("eth1", kOther), Adapter("eth0 PCI", kWired)};
  SettingsStore user(path_);
  // A too-short value, a 56-character value that is not a valid record, and non-hex text are each
  // ignored. The PCI adapter is chosen over eth1, and a fresh 56-character record replaces the
  // damaged one.
  for (std::string damaged : {std::string("00112233"), std::string(56, 'A'), std::string("not hex")}) {
    user.WriteString("EncMac", damaged.c_str());
    MachineIdentity identity(sources, user);
    EXPECT_NE(identity.IdentityText().find("Mac addr:001B213A4C5D"), std::string::npos) << damaged;
    EXPECT_EQ(user.GetString("EncMac").size(), 56u);
  }
}

// With every adapter excluded there is no Mac addr line and the disk identifier appears as
// Partition sn. The empty serial list leaves Mainboard sn empty.
TEST_F(MachineIdentityTest, OnlyVirtualAdaptersFallBackToTheDisk) {
  FakeSources sources;
  sources.board_serials = {};
  sources.adapters = {Adapter("VMware Virtual Ethernet", kWired), Adapter("vboxnet0 Virtual", kOther)};
  SettingsStore user(path_);
  MachineIdentity identity(sources, user);
  EXPECT_EQ(identity.IdentityText(),
            "Mainboard sn:\nBIOS sn:BIOS-1\nMainboard model:\nPartition sn:WD-1234\n");
}

TEST(LinuxSources, ReadAFakeSysTree) {
  fs::path root = fs::temp_directory_path() / ("kmap_sys_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sys/class/dmi/id");
  std::ofstream(root / "sys/class/dmi/id/board_serial") << "BS-1\n";
  fs::create_directories(root / "sys/devices/pci0000:00/0000:00:03.0/net/eth0");
  fs::create_directories(root / "sys/class/net");
  std::ofstream(root / "sys/devices/pci0000:00/0000:00:03.0/net/eth0/address") << "00:1b:21:3a:4c:5d\n";
  std::ofstream(root / "sys/devices/pci0000:00/0000:00:03.0/net/eth0/ifindex") << "2\n";
  // sys/class/net/eth0 is a symlink into a pci device path, as sysfs lays it out, and the adapter
  // read through it ranks 3. With no BIOS serial file, the BIOS list is empty.
  fs::create_symlink(root / "sys/devices/pci0000:00/0000:00:03.0/net/eth0", root / "sys/class/net/eth0");
  auto sources = MakeLinuxIdentitySources(root.string());
  EXPECT_EQ(sources->MainboardSerials(), std::vector<std::string>{"BS-1"});
  EXPECT_TRUE(sources->BiosSerials().empty());
  auto adapters = sources->Adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(AdapterText(adapters[0].address), "001B213A4C5D");
  EXPECT_EQ(AdapterPriority(adapters[0]), 3);
  fs::remove_all(root);
}

}  // namespace
