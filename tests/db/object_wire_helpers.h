// Byte helpers shared by the object-store tests that speak to a real
// server: appending and reading fixed records, a payload's checksum and a
// folder object's payload.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/object_codec.h"
#include "crypto/checksum31.h"

template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// The record at `offset`, or a zero one when the bytes end before it.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

inline uint32_t Sum(const std::vector<uint8_t>& bytes) {
  return Checksum31(bytes.data(), bytes.size());
}

// A folder object's payload, as a client stores it.
inline std::vector<uint8_t> Folder(const std::string& name, int children = 0) {
  codec::FolderRecord folder;
  folder.name = name;
  folder.child_count = children;
  codec::PayloadContainer container;
  codec::EncodeFolder(container, folder);
  return std::vector<uint8_t>(container.Bytes().begin(), container.Bytes().end());
}
