// Per-type record decoders behind DecodeObject. Internal to codec/.
//
// Each decoder reads one record (exactly the bytes given) and returns 1 when
// it decodes, kDecodeMalformed or kDecodeTooNew otherwise; it fills
// out->value only on success. `depth` is the record's nesting level: 0 for a
// record taken straight from the container, one more inside each wrapper.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/object_codec.h"

namespace codec::detail {

using Record = std::span<const uint8_t>;

inline constexpr int kDecodeOk = 1;

// Format versions below this are not a version any type accepts.
inline constexpr uint16_t kFirstFormatVersion = 101;

// Dispatches by type; refuses records nested deeper than kMaxRecordNesting.
int DecodeRecord(int32_t type, Record record, int depth, DecodedObject* out);

// Checks the minimum length, reads the versioned header and refuses a record
// whose lowest reader version is above `newest_readable` (kDecodeTooNew) or
// whose format version is below 101.
int ReadVersionedHeader(Record record, size_t min_length, uint16_t newest_readable, VersionedHeader* out);

int DecodeTrack(Record record, DecodedObject* out);
int DecodeFolder(Record record, DecodedObject* out);
int DecodeLabel(Record record, DecodedObject* out);

int DecodeMark(Record record, DecodedObject* out);
int DecodeLine(Record record, DecodedObject* out);
int DecodeArea(Record record, DecodedObject* out);
int DecodeRoute(Record record, DecodedObject* out);
int DecodeShape(Record record, DecodedObject* out);

int DecodeMapObject(Record record, int depth, DecodedObject* out);
int DecodeMarkAttachment(Record record, DecodedObject* out);
int DecodeWrappedObject(Record record, int depth, DecodedObject* out);
int DecodeObjectGroup(Record record, int depth, DecodedObject* out);

int DecodeTrackExtension(Record record, DecodedObject* out);
int DecodeTransverseMercator(Record record, DecodedObject* out);
int DecodeRelevancePoint(Record record, DecodedObject* out);
int DecodeCustomMap(Record record, DecodedObject* out);

}  // namespace codec::detail
