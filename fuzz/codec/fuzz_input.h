// How the DecodeObject fuzzer reads its input: byte 0 picks the container
// type from kContainerTypes (so that every decoder is reached often), byte 1
// the object index (0-3), the rest are the container's bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace codec::fuzz {

inline constexpr int32_t kContainerTypes[] = {6,  7,  8,  9,  10, 11, 12, 13, 20, 21,  22, 23, 26,
                                              28, 29, 30, 31, 32, 34, 35, 36, 37, 100, 42, 0};
inline constexpr size_t kContainerTypeCount = sizeof(kContainerTypes) / sizeof(kContainerTypes[0]);
inline constexpr size_t kInputHeader = 2;

}  // namespace codec::fuzz
