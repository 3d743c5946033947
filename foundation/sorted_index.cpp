/*
 * Stores records in an array in the order they were added, plus an array of record indices ordered
 * by key, so lookups binary-search the indices and read keys through them. Insert appends the
 * record and shifts indices up from the search slot. Remove shifts the indices back, renumbers
 * them and closes up the records. Grow enlarges both arrays by growth_step_.
 */
#include "foundation/sorted_index.h"

#include <cstring>

#include "foundation/alloc.h"

// Records shorter than 8 bytes are widened to 8 so the key always fits, and a zero step becomes 1
// so Grow always adds room.
SortedIndex::SortedIndex(size_t record_size, size_t growth_step, PositionWidth width)
    : record_size_(record_size < 8 ? 8 : record_size),
      growth_step_(growth_step ? growth_step : 1),
      width_(width) {}

SortedIndex::~SortedIndex() {
  Clear();
}

int64_t SortedIndex::KeyAt(size_t record) const {
  int64_t key;
  std::memcpy(&key, records_ + record * record_size_, sizeof key);
  return key;
}

uint32_t SortedIndex::PositionAt(size_t slot) const {
  if (width_ == PositionWidth::k16) {
    uint16_t p;
    std::memcpy(&p, positions_ + slot * 2, 2);
    return p;
  }
  uint32_t p;
  std::memcpy(&p, positions_ + slot * 4, 4);
  return p;
}

void SortedIndex::SetPosition(size_t slot, uint32_t position) {
  if (width_ == PositionWidth::k16) {
    uint16_t p = static_cast<uint16_t>(position);
    std::memcpy(positions_ + slot * 2, &p, 2);
  } else {
    std::memcpy(positions_ + slot * 4, &position, 4);
  }
}

// Example: with keys 3, 7 and 12 in slot order, key 7 gives slot 1 and key 8 gives slot 2, the
// slot where 8 would be inserted.
size_t SortedIndex::LowerBound(int64_t key) const {
  size_t low = 0, high = count_;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (KeyAt(PositionAt(mid)) < key)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

bool SortedIndex::Grow() {
  size_t capacity = capacity_ + growth_step_;
  size_t position_size = width_ == PositionWidth::k16 ? 2 : 4;
  auto* records = static_cast<uint8_t*>(KmRealloc(records_, capacity * record_size_));
  if (!records) return false;
  records_ = records;
  auto* positions = static_cast<uint8_t*>(KmRealloc(positions_, capacity * position_size));
  if (!positions) return false;  // records_ grew but capacity_ is unchanged: still consistent
  positions_ = positions;
  capacity_ = capacity;
  return true;
}

bool SortedIndex::Insert(const void* record) {
  // 16-bit positions hold 0 to 65535, so a 65537th record could not be addressed.
  if (width_ == PositionWidth::k16 && count_ >= 65536) return false;
  int64_t key;
  std::memcpy(&key, record, sizeof key);
  size_t slot = LowerBound(key);
  if (slot < count_ && KeyAt(PositionAt(slot)) == key) return false;
  if (count_ == capacity_ && !Grow()) return false;
  std::memcpy(records_ + count_ * record_size_, record, record_size_);
  // Example: keys 5 and 9 are stored as records 0 and 1 with positions [0,1]. Inserting 7 writes
  // record 2 and finds slot 1, so the positions become [0,2,1].
  for (size_t i = count_; i > slot; --i) SetPosition(i, PositionAt(i - 1));
  SetPosition(slot, static_cast<uint32_t>(count_));
  ++count_;
  return true;
}

void* SortedIndex::Find(int64_t key) const {
  size_t slot = LowerBound(key);
  if (slot < count_ && KeyAt(PositionAt(slot)) == key) return RecordAt(PositionAt(slot));
  return nullptr;
}

bool SortedIndex::Remove(int64_t key) {
  size_t slot = LowerBound(key);
  if (slot >= count_ || KeyAt(PositionAt(slot)) != key) return false;
  uint32_t removed = PositionAt(slot);
  if (count_ == 1) {
    Clear();
    return true;
  }
  for (size_t i = slot; i + 1 < count_; ++i) SetPosition(i, PositionAt(i + 1));
  --count_;
  // Closing up the record array moves every later record down one, so each index above the removed
  // one drops by one before the memmove.
  for (size_t i = 0; i < count_; ++i) {
    uint32_t p = PositionAt(i);
    if (p > removed) SetPosition(i, p - 1);
  }
  std::memmove(records_ + removed * record_size_, records_ + (removed + 1) * record_size_,
               (count_ - removed) * record_size_);
  return true;
}

void SortedIndex::Clear() {
  KmFree(records_);
  KmFree(positions_);
  records_ = positions_ = nullptr;
  count_ = capacity_ = 0;
}
