// The payload container: object payloads together with their
// container type.
//
//   single form: type = the object type (anything but 100); the bytes are one
//                record of that type.
//   list form:   type = 100; the bytes are chunks, each {int32 length L,
//                int32 object type, L record bytes}, without gaps.
//   empty:       type 0 and no bytes.
//
// The container also keeps the number of objects it holds. It is a plain
// value: not thread-safe, the owner guards it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace codec {

inline constexpr int32_t kListContainerType = 100;
// The longest record a container may hold (and the longest a decoder accepts).
inline constexpr size_t kMaxRecordLength = 67'108'863;
// Each chunk of the list form starts with its length and its object type.
inline constexpr size_t kChunkHeaderSize = 8;

class PayloadContainer {
 public:
  PayloadContainer() = default;
  // A container of `type` over a copy of `bytes`, as it comes from an object
  // row or a message. The object count is 1 in single form and CountChunks in
  // list form; no bytes or type 0 give an empty container.
  PayloadContainer(int32_t type, std::span<const uint8_t> bytes);

  int32_t Type() const { return type_; }
  std::span<const uint8_t> Bytes() const { return bytes_; }
  size_t Size() const { return bytes_.size(); }
  size_t Capacity() const { return bytes_.capacity(); }
  int ObjectCount() const { return count_; }
  bool IsEmpty() const { return type_ == 0 || bytes_.empty(); }
  bool IsList() const { return !IsEmpty() && type_ == kListContainerType; }

 private:
  friend bool AppendChunk(PayloadContainer& container, std::span<const uint8_t> record);
  friend bool RemoveFirstChunk(PayloadContainer& container);

  void Clear();
  // Makes room for `needed` bytes by the growth rule of AppendChunk.
  void Reserve(size_t needed);

  int32_t type_ = 0;
  std::vector<uint8_t> bytes_;
  int count_ = 0;
};

// One chunk found in a list-form container.
struct Chunk {
  int32_t type;
  std::span<const uint8_t> record;
};

// The index-th whole chunk of list-form bytes; false when the bytes run out
// before it, a chunk length is negative, or the chunk runs past the end.
bool FindChunk(std::span<const uint8_t> list_bytes, int index, Chunk* out);

// Adds a folder record (type 30). An empty container becomes single form of
// type 30; a single-form container first turns into list form with its record
// as the first chunk. False (container unchanged) when the record is longer
// than kMaxRecordLength, the container would pass 2^31 - 1 bytes, or memory
// runs out.
bool AppendChunk(PayloadContainer& container, std::span<const uint8_t> record);

// Removes the first object. Single form becomes empty; in list form the first
// chunk goes, and a single chunk left over returns to single form with its
// type and bytes (unless its type is 0 or 100 or it has no bytes: single form
// cannot carry those, so it stays a one-chunk list; no bytes left at all make
// the container empty). False, unchanged, for an empty container or a list whose
// first chunk is shorter than 8 bytes, has a length of 0 or less, or runs
// past the end.
bool RemoveFirstChunk(PayloadContainer& container);

// Whole chunks in list form (stops at a negative length or a chunk that runs
// past the end), 1 in single form, 0 when empty.
int CountChunks(const PayloadContainer& container);

}  // namespace codec
