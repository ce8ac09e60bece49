// A page-aligned heap buffer for bulk transfers between image files: the
// kernel copies to and from page-aligned memory markedly faster than to the
// 16-byte-aligned blocks a large malloc returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#ifdef _WIN32
#include <malloc.h>
#endif
#include <new>

namespace vhd {

class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size)
      : data_(static_cast<uint8_t*>(Allocate(RoundUp(size)))), size_(size) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ~AlignedBuffer() { Release(data_); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kAlignment = 4096;
  static size_t RoundUp(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }
  // Windows' C runtime has no aligned_alloc; its aligned blocks have their
  // own release call.
#ifdef _WIN32
  static void* Allocate(size_t n) { return _aligned_malloc(n, kAlignment); }
  static void Release(void* p) { _aligned_free(p); }
#else
  static void* Allocate(size_t n) { return std::aligned_alloc(kAlignment, n); }
  static void Release(void* p) { std::free(p); }
#endif

  uint8_t* data_;
  size_t size_;
};

}  // namespace vhd
