/*
 * Keeps one byte buffer in one of three forms (empty, a single record, or a list of
 * length/type-prefixed chunks) along with a cached object count. AppendChunk and RemoveFirstChunk
 * are friends that edit type_, bytes_ and count_ directly and keep the count up to date
 * themselves; only the constructor recounts with CountChunks. AppendChunk turns single form into
 * list form by putting a chunk header for the old record in front of it, and RemoveFirstChunk
 * turns a list back into single form when one chunk is left. FindChunk and CountChunks walk the
 * chunks in order and stop at the first header that does not fit.
 */
#include "codec/payload_container.h"

#include <climits>
#include <cstring>
#include <new>

#include "codec/byte_reader.h"

namespace codec {
namespace {

// AppendChunk turns to 1.5-fold growth once the container holds more objects
// than this, so that long folder lists do not copy themselves at every append.
constexpr int kExactGrowthObjects = 100;
// Containers are stored and sent with 32-bit signed lengths.
constexpr size_t kMaxContainerSize = INT32_MAX;

// Writes both fields little-endian. The length is cut to 32 bits, so callers keep it at or below
// kMaxContainerSize.
void PutChunkHeader(uint8_t* out, size_t length, int32_t type) {
  uint32_t fields[2] = {static_cast<uint32_t>(length), static_cast<uint32_t>(type)};
  for (int f = 0; f < 2; ++f)
    for (int b = 0; b < 4; ++b) out[f * 4 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
}

}  // namespace

PayloadContainer::PayloadContainer(int32_t type, std::span<const uint8_t> bytes) {
  // Type 0 or no bytes leaves the default empty state.
  if (type == 0 || bytes.empty()) return;
  type_ = type;
  bytes_.assign(bytes.begin(), bytes.end());
  // Runs after bytes_ is filled because CountChunks reads the stored bytes.
  count_ = CountChunks(*this);
}

void PayloadContainer::Clear() {
  type_ = 0;
  bytes_.clear();
  count_ = 0;
}

void PayloadContainer::Reserve(size_t needed) {
  if (needed <= bytes_.capacity()) return;
  size_t capacity = needed;
  // With 150 objects and 10000 bytes needed this reserves 15000; with 50 objects it reserves
  // exactly 10000. The cap keeps capacity within the 32-bit length limit.
  if (count_ > kExactGrowthObjects) capacity = needed + needed / 2;
  if (capacity > kMaxContainerSize) capacity = kMaxContainerSize;
  bytes_.reserve(capacity);
}

bool FindChunk(std::span<const uint8_t> list_bytes, int index, Chunk* out) {
  if (index < 0) return false;
  size_t pos = 0;
  for (int i = 0;; ++i) {
    // pos never passes the end, so this subtraction cannot wrap.
    if (list_bytes.size() - pos < kChunkHeaderSize) return false;
    int32_t length = LoadI32(list_bytes.data() + pos);
    if (length < 0) return false;
    size_t body = pos + kChunkHeaderSize;
    // Compares against what is left instead of adding body and length, so a huge length cannot
    // overflow the test.
    if (static_cast<size_t>(length) > list_bytes.size() - body) return false;
    if (i == index) {
      *out = {LoadI32(list_bytes.data() + pos + 4), list_bytes.subspan(body, static_cast<size_t>(length))};
      return true;
    }
    pos = body + static_cast<size_t>(length);
  }
}

bool AppendChunk(PayloadContainer& container, std::span<const uint8_t> record) {
  constexpr int32_t kFolderType = 30;
  if (record.size() > kMaxRecordLength) return false;
  try {
    // An empty container takes the record as is, in single form, with no chunk header.
    if (container.IsEmpty()) {
      container.bytes_.clear();
      container.count_ = 0;
      container.Reserve(record.size());
      container.bytes_.assign(record.begin(), record.end());
      container.type_ = kFolderType;
      container.count_ = 1;
      return true;
    }
    bool single = container.type_ != kListContainerType;
    // Single form needs a second header for the record already held. For example, a 40-byte single
    // record plus a 60-byte record needs 40 + 8 + 60 + 8 = 116 bytes.
    size_t needed =
        container.bytes_.size() + kChunkHeaderSize + record.size() + (single ? kChunkHeaderSize : 0);
    if (needed > kMaxContainerSize) return false;
    // Build the new bytes first so that a failed allocation leaves the
    // container as it was.
    std::vector<uint8_t> grown;
    std::vector<uint8_t>& target = single ? grown : container.bytes_;
    if (single) {
      grown.reserve(needed);
      grown.resize(kChunkHeaderSize);
      PutChunkHeader(grown.data(), container.bytes_.size(), container.type_);
      grown.insert(grown.end(), container.bytes_.begin(), container.bytes_.end());
    } else {
      // Reserve is the only step here that can throw. Because needed is at most kMaxContainerSize,
      // the resize and insert that follow fit in the reserved capacity.
      container.Reserve(needed);
    }
    size_t at = target.size();
    target.resize(at + kChunkHeaderSize);
    PutChunkHeader(target.data() + at, record.size(), kFolderType);
    target.insert(target.end(), record.begin(), record.end());
    if (single) {
      container.bytes_ = std::move(grown);
      container.type_ = kListContainerType;
    }
    ++container.count_;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool RemoveFirstChunk(PayloadContainer& container) {
  if (container.IsEmpty()) return false;
  if (container.type_ != kListContainerType) {
    container.Clear();
    return true;
  }
  std::vector<uint8_t>& bytes = container.bytes_;
  if (bytes.size() < kChunkHeaderSize) return false;
  int32_t length = LoadI32(bytes.data());
  // A first chunk of length 0 is refused as well, and the container stays as it was.
  if (length <= 0 || static_cast<size_t>(length) > bytes.size() - kChunkHeaderSize) return false;
  bytes.erase(bytes.begin(), bytes.begin() + kChunkHeaderSize + length);
  // Clamped so the count never goes below zero.
  container.count_ = container.count_ > 0 ? container.count_ - 1 : 0;
  if (bytes.empty()) {
    container.Clear();
    return true;
  }
  // Exactly one whole chunk left: back to single form, when single form can
  // carry it. A chunk of type 0 or 100, or of no bytes, would read as an empty
  // or a list container there, so such a chunk stays a one-chunk list.
  if (bytes.size() > kChunkHeaderSize) {
    int32_t rest = LoadI32(bytes.data());
    int32_t type = LoadI32(bytes.data() + 4);
    // For example, 8 + 20 bytes left, with length 20 and type 9, become a single-form type-9
    // record of 20 bytes with a count of 1.
    if (rest > 0 && static_cast<size_t>(rest) == bytes.size() - kChunkHeaderSize && type != 0 &&
        type != kListContainerType) {
      bytes.erase(bytes.begin(), bytes.begin() + kChunkHeaderSize);
      container.type_ = type;
      container.count_ = 1;
    }
  }
  return true;
}

int CountChunks(const PayloadContainer& container) {
  if (container.IsEmpty()) return 0;
  if (container.Type() != kListContainerType) return 1;
  std::span<const uint8_t> bytes = container.Bytes();
  int count = 0;
  size_t pos = 0;
  // Whole chunks are counted up to the first bad header. Trailing bytes after it are ignored, not
  // treated as an error.
  while (bytes.size() - pos >= kChunkHeaderSize) {
    int32_t length = LoadI32(bytes.data() + pos);
    if (length < 0 || static_cast<size_t>(length) > bytes.size() - pos - kChunkHeaderSize) break;
    pos += kChunkHeaderSize + static_cast<size_t>(length);
    ++count;
  }
  return count;
}

}  // namespace codec
