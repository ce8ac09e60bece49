// The boundary string class's members for Windows, defined in the header.
//
// A DLL that exported these members would carry them in its export table
// beside the flat functions; defined inline, they compile into whichever
// module calls them, the host's or the library's. One string object is then
// written by both: the host constructs and destroys it, the library refills
// it. The two modules may link different C runtimes with different heaps, so
// every heap block starts with the address of the release function of the
// module that allocated it, and whoever frees a block calls that function.
// (The class library's own CString keeps a string-manager pointer in its
// block header for the same reason.) A host that unloads the library with
// FreeLibrary must first destroy or empty the strings the library wrote.
//
// Heap block layout:
//   offset 0                      release function of the allocating module
//   offset sizeof(BlockHeader)    capacity_ + 1 characters, data_ points here
//
// capacity_ == 0 means no block: data_ points at a static empty text, which
// is never written and never freed.
#ifndef KTVHD_STRING_INLINE_H
#define KTVHD_STRING_INLINE_H

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace ktvhd_string_detail {

typedef void (*ReleaseBlock)(void* block);

struct BlockHeader {
  ReleaseBlock release;
};

// Inline, so each module holds its own copy, bound to its own runtime's free.
inline void ReleaseWithThisModule(void* block) { free(block); }

inline KTVHD_WCHAR* EmptyText() {
  static KTVHD_WCHAR empty[1] = {0};
  return empty;
}

// A block of capacity + 1 characters; exhaustion of the heap is fatal, as no
// exception may leave the library's exports.
inline KTVHD_WCHAR* AllocateText(int capacity) {
  size_t bytes = sizeof(BlockHeader) + (static_cast<size_t>(capacity) + 1) * sizeof(KTVHD_WCHAR);
  BlockHeader* header = static_cast<BlockHeader*>(malloc(bytes));
  if (header == nullptr) abort();
  header->release = &ReleaseWithThisModule;
  return reinterpret_cast<KTVHD_WCHAR*>(header + 1);
}

inline void ReleaseText(KTVHD_WCHAR* text) {
  BlockHeader* header = reinterpret_cast<BlockHeader*>(text) - 1;
  header->release(header);
}

// The class counts characters in int; a longer text cannot be held.
inline size_t TextLength(const KTVHD_WCHAR* text) {
  size_t length = wcslen(text);
  if (length >= static_cast<size_t>(INT_MAX)) abort();
  return length;
}

// Letter case changes touch ASCII letters only, the same on every platform
// and in every locale (identifier texts are ASCII).
inline KTVHD_WCHAR AsciiUpper(KTVHD_WCHAR c) {
  return (c >= L'a' && c <= L'z') ? static_cast<KTVHD_WCHAR>(c - L'a' + L'A') : c;
}
inline KTVHD_WCHAR AsciiLower(KTVHD_WCHAR c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<KTVHD_WCHAR>(c - L'A' + L'a') : c;
}

}  // namespace ktvhd_string_detail

inline CStringW::CStringW() : data_(ktvhd_string_detail::EmptyText()), length_(0), capacity_(0) {}

inline CStringW::CStringW(PCXSTR text) : CStringW() { *this = text; }

inline CStringW::CStringW(const CStringW& other) : CStringW() { *this = other; }

inline CStringW::CStringW(CStringW&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  other.data_ = ktvhd_string_detail::EmptyText();
  other.length_ = 0;
  other.capacity_ = 0;
}

inline CStringW::~CStringW() {
  if (capacity_ > 0) ktvhd_string_detail::ReleaseText(data_);
}

// Grows the block to hold capacity characters, keeping the text; the old
// block is released only after the copy, so text may alias it.
inline void CStringW::Reserve(int capacity) {
  if (capacity < 1) capacity = 1;
  if (capacity_ >= capacity) return;
  KTVHD_WCHAR* grown = ktvhd_string_detail::AllocateText(capacity);
  memcpy(grown, data_, (static_cast<size_t>(length_) + 1) * sizeof(KTVHD_WCHAR));
  if (capacity_ > 0) ktvhd_string_detail::ReleaseText(data_);
  data_ = grown;
  capacity_ = capacity;
}

inline CStringW& CStringW::operator=(PCXSTR text) {
  size_t length = text != nullptr ? ktvhd_string_detail::TextLength(text) : 0;
  if (length == 0) {
    Empty();
    return *this;
  }
  if (static_cast<size_t>(capacity_) >= length) {
    // text may be a part of this very string.
    memmove(data_, text, length * sizeof(KTVHD_WCHAR));
  } else {
    KTVHD_WCHAR* fresh = ktvhd_string_detail::AllocateText(static_cast<int>(length));
    memcpy(fresh, text, length * sizeof(KTVHD_WCHAR));
    if (capacity_ > 0) ktvhd_string_detail::ReleaseText(data_);
    data_ = fresh;
    capacity_ = static_cast<int>(length);
  }
  data_[length] = 0;
  length_ = static_cast<int>(length);
  return *this;
}

inline CStringW& CStringW::operator=(const CStringW& other) {
  if (this != &other) *this = other.data_;
  return *this;
}

inline CStringW& CStringW::operator=(CStringW&& other) noexcept {
  if (this != &other) {
    if (capacity_ > 0) ktvhd_string_detail::ReleaseText(data_);
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = ktvhd_string_detail::EmptyText();
    other.length_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

inline int CStringW::GetLength() const { return length_; }

inline bool CStringW::IsEmpty() const { return length_ == 0; }

inline void CStringW::Empty() {
  if (capacity_ > 0) ktvhd_string_detail::ReleaseText(data_);
  data_ = ktvhd_string_detail::EmptyText();
  length_ = 0;
  capacity_ = 0;
}

inline CStringW::PCXSTR CStringW::GetString() const { return data_; }

inline CStringW::operator PCXSTR() const { return data_; }

inline CStringW::XCHAR CStringW::GetAt(int index) const {
  return (index >= 0 && index < length_) ? data_[index] : 0;
}

inline CStringW::PXSTR CStringW::GetBuffer(int minLength) {
  Reserve(minLength > length_ ? minLength : length_);
  return data_;
}

inline CStringW::PXSTR CStringW::GetBuffer() { return GetBuffer(length_); }

inline void CStringW::ReleaseBuffer(int newLength) {
  if (capacity_ == 0) return;
  if (newLength < 0) {
    // The writer may have left no terminator: stop at the block's end.
    int length = 0;
    while (length < capacity_ && data_[length] != 0) ++length;
    newLength = length;
  } else if (newLength > capacity_) {
    newLength = capacity_;
  }
  data_[newLength] = 0;
  length_ = newLength;
}

inline CStringW& CStringW::MakeUpper() {
  for (int i = 0; i < length_; ++i) data_[i] = ktvhd_string_detail::AsciiUpper(data_[i]);
  return *this;
}

inline CStringW& CStringW::MakeLower() {
  for (int i = 0; i < length_; ++i) data_[i] = ktvhd_string_detail::AsciiLower(data_[i]);
  return *this;
}

inline bool CStringW::operator==(const CStringW& other) const {
  return length_ == other.length_ &&
         memcmp(data_, other.data_, static_cast<size_t>(length_) * sizeof(KTVHD_WCHAR)) == 0;
}

#endif  // KTVHD_STRING_INLINE_H
