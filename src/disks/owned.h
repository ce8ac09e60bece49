// Ownership of what one disk operation acquires from the platform besides
// its handle (boundary/scoped_handle.h): the heap block of a parent-location
// answer, and the text the UUID conversion allocates. Each is released when
// its owner leaves scope, so every return path of an export gives back what
// it took.
#pragma once

#include <stdlib.h>

#include "boundary/platform.h"
#include "boundary/scoped_handle.h"

namespace ktvhd {

// A block from malloc, given back with free.
class HeapBlock {
 public:
  explicit HeapBlock(size_t bytes) : data_(static_cast<BYTE*>(malloc(bytes))) {}
  ~HeapBlock() { free(data_); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  bool IsAllocated() const { return data_ != nullptr; }
  BYTE* Data() const { return data_; }

 private:
  BYTE* data_;
};

// Text allocated by UuidToStringW, given back with RpcStringFreeW.
class RpcText {
 public:
  RpcText() = default;
  ~RpcText() {
    if (text_ != nullptr) RpcStringFreeW(&text_);
  }
  RpcText(const RpcText&) = delete;
  RpcText& operator=(const RpcText&) = delete;

  RPC_WSTR* Receive() { return &text_; }
  // RPC_WSTR is a pointer to unsigned short in the Windows headers; the text
  // itself is the platform's wide text.
  const WCHAR* Text() const { return reinterpret_cast<const WCHAR*>(text_); }

 private:
  RPC_WSTR text_ = nullptr;
};

}  // namespace ktvhd
