// Feeds arbitrary bytes to the image-signature recognition as a file's
// head and tail, and as the head of a larger file whose tail is not seen.
// Nothing may crash or read outside what it is given; the answer is the
// same twice, a footer cookie in the last sector always means a VHD, and
// every kind has its names.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vhd/image_signature.h"

namespace {

using vhd::ImageKind;

void Expect(bool condition) {
  if (!condition) abort();
}

ImageKind Recognise(const uint8_t* data, size_t size, uint64_t file_size) {
  // Copies of exactly the lengths given, so that a read past either end is
  // a sanitizer's report.
  const size_t head_size = std::min(size, vhd::kSignatureHeadBytes);
  const size_t tail_size = std::min(size, vhd::kSignatureTailBytes);
  std::vector<uint8_t> head(data, data + head_size);
  std::vector<uint8_t> tail(data + size - tail_size, data + size);
  const ImageKind kind =
      vhd::RecognizeImage(head.data(), head.size(), tail.data(), tail.size(), file_size);
  Expect(vhd::ImageKindDescription(kind) != nullptr);
  Expect(vhd::ImageKindQemuFormat(kind) != nullptr);
  return kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ImageKind kind = Recognise(data, size, size);
  Expect(Recognise(data, size, size) == kind);
  if (size >= vhd::kSignatureTailBytes &&
      std::memcmp(data + size - vhd::kSignatureTailBytes, "conectix", 8) == 0) {
    Expect(kind == ImageKind::kVhd);
  }
  // The same bytes claimed by a file larger than what is handed over
  // (head and tail then say what they say about a bigger file).
  Recognise(data, size, uint64_t{size} + (uint64_t{1} << 40));
  return 0;
}
