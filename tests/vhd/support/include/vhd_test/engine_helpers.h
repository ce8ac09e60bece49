// Short ways to make and read images through the engine in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vhd/chain.h"
#include "vhd/image.h"
#include "vhd/resize.h"

namespace vhd_test {

// Creates a dynamic (or fixed) disk and closes it.
void MakeDisk(const std::string& path, uint64_t size, vhd::DiskType type = vhd::DiskType::kDynamic,
              uint32_t block_size = 0);
// Creates a differencing disk over parent and closes it.
void MakeChild(const std::string& path, const std::string& parent);

// Opens for writing (level 0) with parents, or fails the test.
std::unique_ptr<vhd::Chain> OpenForWriting(const std::string& path, uint32_t levels = 1);
std::unique_ptr<vhd::Chain> OpenForReading(const std::string& path);

// Writes bytes at offset through a chain opened for writing, then closes.
void WriteThrough(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Reads size bytes at offset through a read-only chain.
std::vector<uint8_t> ReadThrough(const std::string& path, uint64_t offset, size_t size);

// Opens the image at path for writing (exclusive lock), resizes it and
// closes it: the resize's result, else the close's.
vhd::Status ResizeFile(vhd::Env& env, const std::string& path, uint64_t new_size,
                       vhd::ResizeResult* result = nullptr);

}  // namespace vhd_test
