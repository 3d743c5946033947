// One small valid record of every object type the decoder knows, for the
// accepting test cases and as fuzz seeds.
#pragma once
#include <cstdint>
#include <vector>

namespace codec::testing {

// Every type DecodeObject accepts.
const std::vector<int32_t>& KnownTypes();
// A record of `type` that decodes (type 21 gives no bytes). Throws
// std::invalid_argument for an unknown type.
std::vector<uint8_t> SampleRecord(int32_t type);

}  // namespace codec::testing
