// The records the server reads: track (8) and folder (30); and the label (26).
#include <algorithm>

#include "codec/byte_reader.h"
#include "codec/record_decoders.h"

namespace codec::detail {
namespace {

constexpr size_t kTrackMinLength = 20;
constexpr uint16_t kTrackNewestReadable = 103;
constexpr size_t kFolderMinLength = 16;
constexpr size_t kFolderStrings = 100;
constexpr size_t kLabelString = 16;
constexpr size_t kMaxLong4 = 30000;

// Header length by format version: 19 (101), 51 (102), 100 (103 and above).
size_t TrackHeaderLength(uint16_t version) {
  if (version == 101) return 19;
  return version == 102 ? 51 : 100;
}

}  // namespace

int DecodeTrack(Record record, DecodedObject* out) {
  TrackRecord track;
  int rc = ReadVersionedHeader(record, kTrackMinLength, kTrackNewestReadable, &track.header);
  if (rc != kDecodeOk) return rc;
  const bool v101 = track.header.version == 101;
  // Version 101 has no precision or coordinate-system bytes, so both keep their initial values and
  // the points are read with that precision.
  if (!v101) {
    track.precision = record[4];
    track.coordinate_system = record[6];
  }
  ByteReader in(record);
  // Seek fails when the record is shorter than its version's header.
  if (!in.Seek(TrackHeaderLength(track.header.version))) return kDecodeMalformed;
  if (!in.ShortString(100, &track.name) || !in.ShortString(255, &track.description)) return kDecodeMalformed;
  if (!(v101 ? in.LongString1(&track.third) : in.LongString4(kMaxLong4, &track.third)))
    return kDecodeMalformed;
  // The points take every byte after the third string.
  if (!DecodePointList(in.Rest(), track.precision, &track.points)) return kDecodeMalformed;
  out->value = std::move(track);
  return kDecodeOk;
}

int DecodeFolder(Record record, DecodedObject* out) {
  if (record.size() < kFolderMinLength) return kDecodeMalformed;
  FolderRecord folder;
  ByteReader in(record);
  const uint8_t* attributes12;
  const uint8_t* attributes16;
  // Layout: version at 0, lowest version at 2, child count at 16, then 12 and 16 attribute bytes
  // and three four-byte attributes ending at byte 60, with the strings at 100, so a record shorter
  // than 100 bytes is malformed.
  if (!in.U16(&folder.header.version) || !in.U16(&folder.header.lowest_version) || !in.Seek(16) ||
      !in.I32(&folder.child_count) || !in.Bytes(12, &attributes12) || !in.Bytes(16, &attributes16) ||
      !in.U32(&folder.attribute_a) || !in.U32(&folder.attribute_b) || !in.U32(&folder.attribute_c) ||
      !in.Seek(kFolderStrings) || !in.ShortString(100, &folder.name) || !in.ShortString(256, &folder.second))
    return kDecodeMalformed;
  // The attributes are copied, and out assigned, only after every read has succeeded, so a
  // malformed record leaves out untouched.
  std::copy(attributes12, attributes12 + 12, folder.attributes12.begin());
  std::copy(attributes16, attributes16 + 16, folder.attributes16.begin());
  out->value = std::move(folder);
  return kDecodeOk;
}

int DecodeLabel(Record record, DecodedObject* out) {
  LabelRecord label;
  ByteReader in(record);
  // The label text is one S(255) string at byte 16; the bytes before it are not read.
  if (!in.Seek(kLabelString) || !in.ShortString(255, &label.text)) return kDecodeMalformed;
  out->value = std::move(label);
  return kDecodeOk;
}

}  // namespace codec::detail
