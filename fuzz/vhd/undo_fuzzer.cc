// Feeds arbitrary bytes to the repair's undo. The input is an undo file
// without its closing CRC, which is appended (so that the fuzzer gets past
// it); the result is decoded on its own (what decodes must encode back to
// the same bytes) and put back onto a small disk file beside it. The bare
// input is decoded too. Nothing may crash, hang, allocate beyond what the
// input's size justifies, or write the disk unless the undo file matched
// it; an undo that succeeds leaves the old length and no undo file.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "repair_undo_log.h"
#include "scratch_files.h"
#include "vhd_env/default_env.h"
#include "vhd/repair.h"

namespace {

using namespace vhd;

// The disk the undo files are tried on: 8 sectors of one pattern.
constexpr size_t kDiskBytes = 4096;

using fuzz_scratch::Folder;
using fuzz_scratch::WriteFile;

std::string Disk() { return Folder() + "/disk.vhd"; }

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  UndoLog log;
  if (DecodeUndoLog(input, input_size, &log) == kOk) {
    const std::vector<uint8_t> again = EncodeUndoLog(log);
    if (again.size() != input_size || std::memcmp(again.data(), input, input_size) != 0) abort();
  }
  std::vector<uint8_t> file(input, input + input_size);
  const uint32_t crc = Crc32(file.data(), file.size());
  for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(crc >> shift));
  const uint8_t* data = file.data();
  const size_t size = file.size();
  const bool decoded = DecodeUndoLog(data, size, &log) == kOk;
  if (decoded) {
    const std::vector<uint8_t> again = EncodeUndoLog(log);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) abort();
  }

  std::vector<uint8_t> disk(kDiskBytes);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i / 512 * 17 + 1);
  WriteFile(Disk(), disk.data(), disk.size());
  WriteFile(RepairUndoPath(Disk()), data, size);
  UndoReport report;
  const Status status = UndoRepair(vhd_env::DefaultEnv(), Disk(), &report);
  if (status == kOk) {
    if (!decoded || access(RepairUndoPath(Disk()).c_str(), F_OK) == 0) abort();
    if (ReadFile(Disk()).size() != log.old_length) abort();
  } else if (ReadFile(Disk()) != disk) {
    abort();
  }
  return 0;
}
