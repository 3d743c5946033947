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
#include "db/object_tables.h"
#include "protocol/object_records.h"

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

// An object record as a client sends it for `data`: fixed time, checksum
// and length of the payload.
inline tagObjHead Head(int64_t id, int64_t parent, int type, const std::string& name,
                       const std::vector<uint8_t>& data) {
  tagObjHead h{};
  h.uoid = id;
  h.uoparentid = parent;
  h.type = uint8_t(type);
  h.mtime = 1700000000;
  h.md5 = Sum(data);
  h.datalen = int32_t(data.size());
  CopyObjName(h.name, name);
  return h;
}

// A group record with a fixed time, no checksum and no members.
inline tagObjGroup Group(int64_t id, int64_t parent, const std::string& name) {
  tagObjGroup g{};
  g.uoid = id;
  g.uoparentid = parent;
  g.mtime = 1700000000;
  CopyObjName(g.name, name);
  return g;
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
