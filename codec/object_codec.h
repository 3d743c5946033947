// Object and message payload codec: decoding object records out of
// a payload container, and encoding folders back into one.
//
// Every length, count and nesting level read from a record is checked before
// use: a record that lies decodes to 0, never reads outside its bytes, and
// allocates at most a small multiple of its own size. Functions keep no state
// and may run on any thread.
#pragma once
#include <cstdint>

#include "codec/objects.h"
#include "codec/payload_container.h"

namespace codec {

// DecodeObject results at or below zero; callers treat all of them as failure.
inline constexpr int kDecodeMalformed = 0;
inline constexpr int kDecodeTooNew = -1;

// Records wrapping records (type 31 around anything, type 20 and 32 around a
// nested container) may nest this deep; deeper records are malformed. Real
// records nest two or three levels (a group holding objects holding a map
// object's members); the limit only keeps a hostile record from exhausting
// the stack.
inline constexpr int kMaxRecordNesting = 32;

// The deepest level an object may sit on inside one object-group record
// (type 32), counting the top folder as level 0. The tree is
// decoded without recursion, so the limit only bounds a small stack; it lies
// above every depth the server itself handles: its parent walks give up after
// 100 groups, PropagateChecksum after 1000 levels, and a 1900-byte folder path
// holds at most 950 levels.
inline constexpr int kMaxFolderTreeDepth = 1024;

// Decodes object `index` of the container (index 0 is the first; above 0 only
// in list form) into *out. Returns a positive number when it decodes (the
// record's length in bytes, or 1 for a record of no bytes), kDecodeMalformed
// for a malformed record, an unknown type or a missing object, and
// kDecodeTooNew when the record's lowest reader version is above what this
// decoder reads. On failure *out is left empty (type 0).
int DecodeObject(const PayloadContainer& container, int index, DecodedObject* out);

// Encodes a folder as a type-30 record (versions and reserved bytes zero) and
// adds it to the container with AppendChunk. False when the child count is
// below child_count_min, a string does not fit its field (name at most 99
// bytes, second string at most 255), or AppendChunk fails.
bool EncodeFolder(PayloadContainer& container, const FolderRecord& folder);

}  // namespace codec
