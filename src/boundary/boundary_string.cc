// The boundary string class for builds without the platform's class library.
// Its storage is allocated and freed here only, so a host never frees memory
// that another allocator handed out.
#include <string.h>

#include <new>

#include "ktvhd.h"

namespace {

// Shared by every empty string that has not asked for a buffer; never
// written to (GetBuffer always gives a string storage of its own first).
KTVHD_WCHAR kEmptyText[1] = {0};

int TextLength(const KTVHD_WCHAR* text) {
  int length = 0;
  if (text != nullptr) {
    while (text[length] != 0) ++length;
  }
  return length;
}

}  // namespace

CStringW::CStringW() : data_(kEmptyText), length_(0), capacity_(0) {}

CStringW::CStringW(PCXSTR text) : CStringW() { *this = text; }

CStringW::CStringW(const CStringW& other) : CStringW() { *this = other.data_; }

CStringW::CStringW(CStringW&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  other.data_ = kEmptyText;
  other.length_ = 0;
  other.capacity_ = 0;
}

CStringW::~CStringW() {
  if (data_ != kEmptyText) delete[] data_;
}

CStringW& CStringW::operator=(PCXSTR text) {
  const int length = TextLength(text);
  if (length == 0) {
    Empty();
    return *this;
  }
  if (length <= capacity_) {
    // text may lie inside our own buffer
    memmove(data_, text, static_cast<size_t>(length) * sizeof(XCHAR));
  } else {
    XCHAR* fresh = new XCHAR[static_cast<size_t>(length) + 1];
    memcpy(fresh, text, static_cast<size_t>(length) * sizeof(XCHAR));
    if (data_ != kEmptyText) delete[] data_;
    data_ = fresh;
    capacity_ = length;
  }
  length_ = length;
  data_[length_] = 0;
  return *this;
}

CStringW& CStringW::operator=(const CStringW& other) {
  if (this != &other) *this = other.data_;
  return *this;
}

CStringW& CStringW::operator=(CStringW&& other) noexcept {
  if (this != &other) {
    if (data_ != kEmptyText) delete[] data_;
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = kEmptyText;
    other.length_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

int CStringW::GetLength() const { return length_; }

bool CStringW::IsEmpty() const { return length_ == 0; }

void CStringW::Empty() {
  if (data_ != kEmptyText) delete[] data_;
  data_ = kEmptyText;
  length_ = 0;
  capacity_ = 0;
}

CStringW::PCXSTR CStringW::GetString() const { return data_; }

CStringW::operator PCXSTR() const { return data_; }

CStringW::XCHAR CStringW::GetAt(int index) const {
  return index >= 0 && index < length_ ? data_[index] : 0;
}

void CStringW::Reserve(int capacity) {
  if (capacity <= capacity_ && data_ != kEmptyText) return;
  if (capacity < capacity_) capacity = capacity_;
  XCHAR* fresh = new XCHAR[static_cast<size_t>(capacity) + 1];
  memcpy(fresh, data_, (static_cast<size_t>(length_) + 1) * sizeof(XCHAR));
  if (data_ != kEmptyText) delete[] data_;
  data_ = fresh;
  capacity_ = capacity;
}

CStringW::PXSTR CStringW::GetBuffer(int minLength) {
  Reserve(minLength > length_ ? minLength : length_);
  return data_;
}

CStringW::PXSTR CStringW::GetBuffer() { return GetBuffer(length_); }

void CStringW::ReleaseBuffer(int newLength) {
  if (data_ == kEmptyText) return;  // no buffer was handed out
  if (newLength < 0) {
    // Up to the first NUL, but never past the storage we own.
    newLength = 0;
    while (newLength < capacity_ && data_[newLength] != 0) ++newLength;
  } else if (newLength > capacity_) {
    newLength = capacity_;
  }
  length_ = newLength;
  data_[length_] = 0;
}

CStringW& CStringW::MakeUpper() {
  for (int i = 0; i < length_; ++i) {
    if (data_[i] >= 'a' && data_[i] <= 'z') data_[i] = static_cast<XCHAR>(data_[i] - 0x20);
  }
  return *this;
}

CStringW& CStringW::MakeLower() {
  for (int i = 0; i < length_; ++i) {
    if (data_[i] >= 'A' && data_[i] <= 'Z') data_[i] = static_cast<XCHAR>(data_[i] + 0x20);
  }
  return *this;
}

bool CStringW::operator==(const CStringW& other) const {
  return length_ == other.length_ &&
         memcmp(data_, other.data_, static_cast<size_t>(length_) * sizeof(XCHAR)) == 0;
}
