// ByteReader: a cursor over one record's bytes. Internal to codec/.
//
// Every read checks the remaining length first and fails instead of reading
// outside the record; a failed read leaves the cursor where it was. All
// integers are little-endian. The string readers implement the string fields
// of the record formats and cut each value at its first zero byte, as a C string would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace codec {

inline uint16_t LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t LoadU64(const uint8_t* p) {
  return LoadU32(p) | static_cast<uint64_t>(LoadU32(p + 4)) << 32;
}
inline int32_t LoadI32(const uint8_t* p) {
  return static_cast<int32_t>(LoadU32(p));
}

// The bytes up to the first zero (all of them when there is none).
inline std::string CString(const uint8_t* p, size_t n) {
  const void* zero = std::memchr(p, 0, n);
  size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), length);
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  size_t Position() const { return pos_; }
  size_t Remaining() const { return size_ - pos_; }
  const uint8_t* Cursor() const { return data_ + pos_; }
  // The bytes from the cursor to the end of the record.
  std::span<const uint8_t> Rest() const { return {data_ + pos_, size_ - pos_}; }

  bool Seek(size_t position) {
    if (position > size_) return false;
    pos_ = position;
    return true;
  }
  bool Skip(size_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }
  // Points *out at the next n bytes and moves past them.
  bool Bytes(size_t n, const uint8_t** out) {
    if (n > Remaining()) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool U8(uint8_t* out) {
    if (Remaining() < 1) return false;
    *out = data_[pos_++];
    return true;
  }
  bool U16(uint16_t* out) {
    return Fixed(2, [&](const uint8_t* p) { *out = LoadU16(p); });
  }
  bool U32(uint32_t* out) {
    return Fixed(4, [&](const uint8_t* p) { *out = LoadU32(p); });
  }
  bool I32(int32_t* out) {
    return Fixed(4, [&](const uint8_t* p) { *out = LoadI32(p); });
  }
  bool U64(uint64_t* out) {
    return Fixed(8, [&](const uint8_t* p) { *out = LoadU64(p); });
  }

  // Short string: 1 length byte L, then L bytes; L must be at most capacity - 1.
  bool ShortString(size_t capacity, std::string* out) {
    size_t start = pos_;
    uint8_t length;
    const uint8_t* text;
    if (!U8(&length) || length + size_t{1} > capacity || !Bytes(length, &text)) return Rewind(start);
    *out = CString(text, length);
    return true;
  }
  // Long string with a 1-byte length (at most 255 by construction).
  bool LongString1(std::string* out) { return ShortString(256, out); }
  // Long string with a 4-byte signed length, 0 to max_length.
  bool LongString4(size_t max_length, std::string* out) {
    size_t start = pos_;
    int32_t length;
    const uint8_t* text;
    if (!I32(&length) || length < 0 || static_cast<size_t>(length) > max_length ||
        !Bytes(static_cast<size_t>(length), &text))
      return Rewind(start);
    *out = CString(text, static_cast<size_t>(length));
    return true;
  }
  // Counted text: 4-byte signed length L >= 0, then L bytes of which at most
  // capacity - 1 are kept.
  bool CountedText(size_t capacity, std::string* out) {
    size_t start = pos_;
    int32_t length;
    const uint8_t* text;
    if (!I32(&length) || length < 0 || !Bytes(static_cast<size_t>(length), &text)) return Rewind(start);
    size_t kept = static_cast<size_t>(length) < capacity ? static_cast<size_t>(length) : capacity - 1;
    *out = CString(text, kept);
    return true;
  }

 private:
  template <class Load>
  bool Fixed(size_t n, Load load) {
    if (Remaining() < n) return false;
    load(data_ + pos_);
    pos_ += n;
    return true;
  }
  bool Rewind(size_t position) {
    pos_ = position;
    return false;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace codec
