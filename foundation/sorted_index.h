// SortedIndex: fixed-size records in insertion order, plus an array of their
// positions sorted by key, so that lookups are binary searches.
//
// The key is the record's first 8 bytes read as a signed 64-bit number.
// 16-bit positions limit the index to 65536 records. Not thread-safe: the
// owner guards it.
#pragma once
#include <cstddef>
#include <cstdint>

class SortedIndex {
 public:
  enum class PositionWidth { k16, k32 };

  SortedIndex(size_t record_size, size_t growth_step, PositionWidth width);
  ~SortedIndex();
  SortedIndex(const SortedIndex&) = delete;
  SortedIndex& operator=(const SortedIndex&) = delete;

  // False when the key exists, the 16-bit index is full, or growing failed
  // (the index is then unchanged).
  bool Insert(const void* record);
  // The stored record, or null. The pointer is valid until the next change.
  void* Find(int64_t key) const;
  bool Remove(int64_t key);
  void Clear();

  size_t Count() const { return count_; }
  size_t Capacity() const { return capacity_; }
  // Records in insertion order (after removals, in their closed-up order).
  void* RecordAt(size_t index) const { return records_ + index * record_size_; }

 private:
  int64_t KeyAt(size_t record) const;
  uint32_t PositionAt(size_t slot) const;
  void SetPosition(size_t slot, uint32_t position);
  // First slot whose key is not less than `key`.
  size_t LowerBound(int64_t key) const;
  bool Grow();

  size_t record_size_;
  size_t growth_step_;
  PositionWidth width_;
  uint8_t* records_ = nullptr;
  uint8_t* positions_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};
