// Shared helpers of the map-data tests: a private temporary directory, small
// files, the diagnostic log captured in a file, and tiles of known bytes.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/diag_log.h"

namespace fs = std::filesystem;

class MapDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("kmap_mapdata_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = (dir_ / "diag.log").string();
    SetDiagLogPath(log_);
  }
  void TearDown() override {
    SetDiagLogPath("");  // off again, as without KMAP_DIAG_LOG
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& relative) const { return (dir_ / relative).string(); }

  void WriteText(const std::string& relative, const std::string& text) const {
    fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // The diagnostic log's lines without their time stamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      size_t mark = line.find("]  ");
      lines.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    }
    return lines;
  }

  fs::path dir_;
  std::string log_;
};

// Bytes that differ for every tile and every position, so a wrong page, a
// wrong offset or a missed transform shows as a mismatch.
inline std::vector<uint8_t> TileBytes(int32_t x, int32_t y, int32_t z, size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(z) * 97u ^ uint32_t(length);
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = uint8_t(state >> 16);
  }
  return bytes;
}
