// Hardware facts as Linux exposes them: DMI strings under /sys/class/dmi/id,
// network interfaces under /sys/class/net, disks under /dev/disk/by-id.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "identity/machine_identity.h"

namespace fs = std::filesystem;

namespace {

// A missing or unreadable file gives an empty string, since getline then reads nothing; the
// trailing newline is never part of the result.
std::string ReadFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// All six colon-separated hex fields must be read; on failure `out` is not written and the caller
// skips the interface.
bool ParseMac(const std::string& text, std::array<uint8_t, 6>* out) {
  unsigned b[6];
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) (*out)[i] = uint8_t(b[i]);
  return true;
}

class LinuxIdentitySources : public IdentitySources {
 public:
  explicit LinuxIdentitySources(std::string root) : root_(std::move(root)) {}

  std::vector<std::string> MainboardSerials() override { return Dmi("board_serial"); }
  std::vector<std::string> BiosSerials() override { return Dmi("product_serial"); }
  std::vector<std::string> MainboardModels() override { return Dmi("board_name"); }

  // The description is the interface name, its driver and the words the
  // rules look for: "PCI" for a PCI device, "Wireless", "Virtual".
  std::vector<NetworkAdapter> Adapters() override {
    // Keyed by ifindex, so the result comes in the kernel's interface order rather than directory
    // order; a repeated index keeps the first adapter, and an unreadable index counts as 0.
    std::map<int, NetworkAdapter> by_index;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Path("/sys/class/net"), ec)) {
      NetworkAdapter adapter;
      if (!ParseMac(ReadFirstLine(entry.path() / "address"), &adapter.address)) continue;
      std::string name = entry.path().filename().string();
      fs::path device = fs::canonical(entry.path(), ec);
      std::string description = name;
      std::string driver = fs::read_symlink(entry.path() / "device" / "driver", ec).filename().string();
      if (!driver.empty()) description += " " + driver;
      // The canonical path tells where the device sits: under /devices/pci for a PCI card, under
      // /devices/virtual/ for loopback or a bridge, so "eth0" with driver "e1000e" becomes "eth0
      // e1000e PCI".
      if (device.string().find("/devices/pci") != std::string::npos) description += " PCI";
      if (fs::exists(entry.path() / "wireless", ec)) description += " Wireless";
      if (device.string().find("/devices/virtual/") != std::string::npos) description += " Virtual";
      adapter.description = description;
      int index = std::atoi(ReadFirstLine(entry.path() / "ifindex").c_str());
      by_index.emplace(index, adapter);
    }
    std::vector<NetworkAdapter> adapters;
    for (auto& [index, adapter] : by_index) adapters.push_back(adapter);
    return adapters;
  }

  // The root directory's device number leads to /sys/dev/block/MAJ:MIN; for a partition such as
  // sda2 the parent directory gives the whole disk sda.
  std::string SystemDiskIdentifier() override {
    struct stat st;
    if (stat(Path("/").c_str(), &st) != 0) return {};
    std::error_code ec;
    fs::path block = fs::canonical(
        Path("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev))),
        ec);
    if (ec) return {};
    if (fs::exists(block / "partition", ec)) block = block.parent_path();
    std::string disk = block.filename().string();
    std::string serial = ReadFirstLine(block / "device" / "serial");
    std::vector<std::string> ids;
    // Partition links such as "ata-X-part2" point at sda2, not sda, and are skipped.
    for (const auto& entry : fs::directory_iterator(Path("/dev/disk/by-id"), ec)) {
      if (fs::read_symlink(entry.path(), ec).filename() == disk)
        ids.push_back(entry.path().filename().string());
    }
    // Sorting makes the choice independent of directory order; the serial file is the fallback,
    // and both may be empty.
    std::sort(ids.begin(), ids.end());
    if (!ids.empty()) return CutDiskIdentifier(ids.front());
    return CutDiskIdentifier(serial);
  }

 private:
  // Every path is read under root_, so an empty root reads the live system.
  std::string Path(const std::string& absolute) const { return root_ + absolute; }

  // At most one value: none when the file is missing or empty, so the identity line then holds
  // just its label.
  std::vector<std::string> Dmi(const char* name) {
    std::string value = ReadFirstLine(Path("/sys/class/dmi/id/") + name);
    if (value.empty()) return {};
    return {value};
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<IdentitySources> MakeLinuxIdentitySources(std::string sys_root) {
  return std::make_unique<LinuxIdentitySources>(std::move(sys_root));
}
