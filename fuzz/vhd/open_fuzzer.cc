// Feeds arbitrary bytes to the image opener as a file. Whatever opens must
// read, accept a write, and read that write back after reopening; nothing
// may crash, hang or allocate beyond what the file's size justifies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image_blocks.h"
#include "vhd/chain.h"
#include "vhd/image.h"
#include "vhd_env/posix_file_system.h"

namespace {

using namespace vhd;

// An in-memory file holding data, as the engine's file interface.
std::unique_ptr<File> MemoryFile(const uint8_t* data, size_t size) {
  int fd = memfd_create("vhd", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return vhd_env::AdoptDescriptor(fd);
}

// Reads the sectors at the start of every block (up to a bound) and a
// stretch at the start of the disk.
void ReadAround(Image& image) {
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t step = image.sparse() ? ImageBlocks(image).sectors_per_block() : 4096;
  uint64_t sectors = image.sector_count();
  for (uint64_t s = 0, n = 0; s < sectors && n < 2048; s += step, ++n) {
    bool present = false;
    uint32_t run = 0;
    if (image.QueryRun(s, 128, &present, &run) != kOk) abort();
    if (run == 0 || run > 128) abort();
    if (present && image.ReadPresent(s, run, buffer.data()) != kOk) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<File> file = MemoryFile(data, size);
  int fd = dup(file->descriptor());
  std::unique_ptr<Image> image;
  if (Image::Load(std::move(file), "fuzz.vhd", false, &image) != kOk) {
    close(fd);
    return 0;
  }
  ReadAround(*image);
  image.reset();

  // The same bytes opened for writing (which may repair a footer copy).
  std::unique_ptr<Image> writable;
  if (Image::Load(vhd_env::AdoptDescriptor(fd), "fuzz.vhd", true, &writable) != kOk) abort();
  uint8_t sector[512];
  for (size_t i = 0; i < sizeof sector; ++i) sector[i] = uint8_t(i * 7 + 1);
  uint64_t target = writable->sector_count() / 2;
  int again = dup(writable->descriptor());
  bool written = writable->WriteSectors(target, 1, sector) == kOk && writable->Close() == kOk;
  writable.reset();
  std::unique_ptr<Image> reopened;
  Status s = Image::Load(vhd_env::AdoptDescriptor(again), "fuzz.vhd", false, &reopened);
  if (written) {
    if (s != kOk) abort();
    bool present = false;
    uint32_t run = 0;
    uint8_t back[512];
    if (reopened->QueryRun(target, 1, &present, &run) != kOk || !present) abort();
    if (reopened->ReadPresent(target, 1, back) != kOk) abort();
    if (std::memcmp(back, sector, sizeof back) != 0) abort();
  }
  return 0;
}
