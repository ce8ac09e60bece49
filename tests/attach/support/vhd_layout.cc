#include "attach_test/vhd_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "attach/layout_lock.h"

namespace attach_test {

namespace {

uint64_t Be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool ReadAt(int fd, uint64_t offset, void* data, size_t size) {
  return pread(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool WriteAt(int fd, uint64_t offset, const void* data, size_t size) {
  return pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

struct Layout {
  uint64_t file_size;
  uint64_t table_offset;
  uint32_t block_size;
  uint32_t bitmap_bytes;
  uint8_t footer[512];
};

bool ReadLayout(int fd, Layout* layout) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 512 + 1024) return false;
  layout->file_size = static_cast<uint64_t>(st.st_size);
  if (!ReadAt(fd, layout->file_size - 512, layout->footer, 512)) return false;
  uint64_t header_offset = Be(layout->footer + 16, 8);
  uint8_t header[1024];
  if (!ReadAt(fd, header_offset, header, sizeof(header))) return false;
  layout->table_offset = Be(header + 16, 8);
  layout->block_size = static_cast<uint32_t>(Be(header + 32, 4));
  uint32_t bitmap = layout->block_size / 512 / 8;
  layout->bitmap_bytes = (bitmap + 511) / 512 * 512;
  return layout->block_size != 0;
}

}  // namespace

uint32_t BlockTableEntry(const std::string& path, uint32_t block) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Layout layout;
  uint8_t entry[4] = {};
  bool ok = ReadLayout(fd, &layout) && ReadAt(fd, layout.table_offset + 4ull * block, entry, 4);
  close(fd);
  return ok ? static_cast<uint32_t>(Be(entry, 4)) : 0;
}

std::string MoveBlockToEnd(const std::string& path, uint32_t block) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "open";
  std::string failure;
  {
    attach::LayoutLockGuard layout_lock(fd);
    Layout layout;
    uint8_t entry[4];
    if (layout_lock.error() != 0) {
      failure = "layout lock";
    } else if (!ReadLayout(fd, &layout) ||
               !ReadAt(fd, layout.table_offset + 4ull * block, entry, 4)) {
      failure = "layout";
    } else if (Be(entry, 4) == 0xFFFFFFFFu) {
      failure = "block not allocated";
    } else {
      const uint64_t old_place = Be(entry, 4) * 512;
      const size_t bytes = layout.bitmap_bytes + layout.block_size;
      const uint64_t new_place = layout.file_size - 512;  // where the footer was
      std::vector<uint8_t> data(bytes);
      PutBe32(entry, static_cast<uint32_t>(new_place / 512));
      const std::vector<uint8_t> garbage(bytes, 0xEE);
      if (!ReadAt(fd, old_place, data.data(), bytes) ||
          !WriteAt(fd, new_place + bytes, layout.footer, 512) ||
          !WriteAt(fd, new_place, data.data(), bytes) || fdatasync(fd) != 0 ||
          !WriteAt(fd, layout.table_offset + 4ull * block, entry, 4) || fdatasync(fd) != 0 ||
          !WriteAt(fd, old_place, garbage.data(), bytes) || fdatasync(fd) != 0) {
        failure = "moving the block";
      }
    }
  }
  close(fd);
  return failure;
}

}  // namespace attach_test
