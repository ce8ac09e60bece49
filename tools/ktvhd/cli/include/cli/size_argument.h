// Byte sizes as the toolkit commands take them: a number with a binary
// suffix (K, M, G, T, or KiB, MiB, GiB, TiB; any letter case), a number of
// bytes with "B", or a bare number, which counts mebibytes as "create
// --size" always has. KB, MB, GB and TB are refused: decimal or binary,
// they leave the size in doubt.
#pragma once

#include <cstdint>
#include <string>

namespace ktvhd_tool {

// False for anything else, a zero size or one past 2^64.
bool ParseByteSize(const std::string& text, uint64_t* bytes);

// Whether text is digits followed by something else: a size meant with a
// suffix, well formed or not.
bool HasSizeSuffix(const std::string& text);

// The sizes a base disk may have (new or resized): whole sectors from
// 3 MiB to 2040 GiB.
constexpr uint64_t kMinNewDiskBytes = 3ull << 20;
constexpr uint64_t kMaxNewDiskBytes = 2040ull << 30;
// Those sizes and how to write them, in words, for usage errors.
extern const char* const kDiskSizeRule;
// Block sizes of a new dynamic disk: powers of two from 512 B to 256 MiB.
constexpr uint64_t kMinNewBlockBytes = 512;
constexpr uint64_t kMaxNewBlockBytes = 256ull << 20;

}  // namespace ktvhd_tool
