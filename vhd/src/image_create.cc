// Creating fixed, dynamic and differencing images.
#include <cstring>
#include <vector>

#include "block_table.h"
#include "dynamic_header_codec.h"
#include "footer_codec.h"
#include "locator_room.h"
#include "parent_locator_codec.h"
#include "path_text.h"
#include "vhd/image.h"

namespace vhd {

namespace {

// The creator fields. "win " is what Windows' own writers put there, and
// other readers (qemu) take the current size field as the disk size only
// for a short list of creators that includes it; for others they use the
// rounded-down geometry, which would shrink the disk. Version 10.0 is what
// Microsoft's open-source VHD writers use; Windows' exact value is unknown.
constexpr uint32_t kCreatorApplication = FourCC("win ");
constexpr uint32_t kCreatorVersion = 0x000A0000;
constexpr uint32_t kCreatorHostOs = FourCC("Wi2k");

constexpr uint64_t kTableOffset = kFooterSize + kDynamicHeaderSize;

uint32_t NowVhdTimestamp(Env& env) {
  int64_t now = env.NowUnixSeconds() - kVhdEpochUnixSeconds;
  return now < 0 ? 0 : static_cast<uint32_t>(now);
}

Status CheckOptions(const ImageCreateOptions& o, uint64_t* size) {
  bool sparse = o.type != DiskType::kFixed;
  if (sparse && o.block_size != 0) {
    uint32_t bs = o.block_size;
    if (bs < kMinBlockSize || bs > kMaxBlockSize || (bs & (bs - 1)) != 0) {
      return kInvalidParameter;
    }
  }
  *size = o.type == DiskType::kDifferencing ? o.parent_virtual_size : o.virtual_size;
  if (*size % kSectorSize != 0 || *size < kMinCreateSize) return kInvalidParameter;
  if (*size > kMaxCreateSize) return kInvalidSize;
  if (o.type == DiskType::kDifferencing && o.parent.parent_unicode_name.size() > kParentNameUnits) {
    return kInvalidParameter;
  }
  return kOk;
}

// Removes the named file unless released, for the failure paths.
class RemoveOnFailure {
 public:
  RemoveOnFailure(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~RemoveOnFailure() {
    if (!path_.empty()) fs_.Remove(path_);
  }
  void Retarget(std::string path) { path_ = std::move(path); }
  void Release() { path_.clear(); }

 private:
  FileSystem& fs_;
  std::string path_;
};

Status TemporaryName(Env& env, const std::string& folder, std::string* path) {
  UniqueId random;
  KTVHD_RETURN_IF_ERROR(NewRandomUniqueId(env, &random));
  static const char kHex[] = "0123456789abcdef";
  std::string name = ".ktvhd-";
  for (size_t i = 0; i < 8; ++i) {
    name.push_back(kHex[random[i] >> 4]);
    name.push_back(kHex[random[i] & 15]);
  }
  name += ".tmp";
  *path = JoinPath(folder, name);
  return kOk;
}

}  // namespace

Status Image::Create(Env& env, const std::string& path, const ImageCreateOptions& o,
                     std::unique_ptr<Image>* image) {
  FileSystem& fs = env;
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(CheckOptions(o, &size));
  bool exists = false;
  KTVHD_RETURN_IF_ERROR(fs.Exists(path, &exists));
  if (exists) return kFileExists;

  Footer footer;
  footer.timestamp = NowVhdTimestamp(env);
  footer.creator_application = kCreatorApplication;
  footer.creator_version = kCreatorVersion;
  footer.creator_host_os = kCreatorHostOs;
  footer.original_size = footer.current_size = size;
  footer.geometry = GeometryForSectors(size / kSectorSize);
  footer.disk_type = o.type;
  footer.unique_id = o.unique_id;
  if (IsZero(footer.unique_id)) KTVHD_RETURN_IF_ERROR(NewRandomUniqueId(env, &footer.unique_id));

  std::vector<uint8_t> head;  // everything in front of the tail footer
  if (o.type == DiskType::kFixed) {
    footer.data_offset = kFixedDataOffset;
  } else {
    footer.data_offset = kFooterSize;
    DynamicHeader header;
    header.table_offset = kTableOffset;
    header.block_size = o.block_size == 0 ? kDefaultBlockSize : o.block_size;
    header.max_table_entries =
        static_cast<uint32_t>((size + header.block_size - 1) / header.block_size);
    uint64_t table_bytes = BlockTableBytes(header.max_table_entries);
    uint64_t locators_offset = kTableOffset + table_bytes;
    uint64_t slot = 0;
    std::string relative, absolute;
    if (o.type == DiskType::kDifferencing) {
      header.parent_unique_id = o.parent.parent_unique_id;
      header.parent_timestamp = o.parent.parent_timestamp;
      header.parent_unicode_name = o.parent.parent_unicode_name;
      relative = EncodeLocatorText(o.parent.relative_locator);
      absolute = EncodeLocatorText(o.parent.absolute_locator);
      slot = std::max<uint64_t>(kMinLocatorSlot,
                                RoundUpToSector(std::max(relative.size(), absolute.size())));
      size_t used = 0;
      for (const std::string* text : {&relative, &absolute}) {
        if (text->empty()) continue;
        // Data space in bytes (a multiple of 512), as Hyper-V and blktap
        // write it; readers that take it for sectors only see more room.
        ParentLocator& l = header.parent_locators[used];
        l.platform_code = text == &relative ? kLocatorWindowsRelative : kLocatorWindowsAbsolute;
        l.data_space = static_cast<uint32_t>(slot);
        l.data_length = static_cast<uint32_t>(text->size());
        l.data_offset = locators_offset + slot * used;
        ++used;
      }
    }
    uint64_t blocks_offset = locators_offset + slot * (slot ? kLocatorSlots : 0);
    head.assign(blocks_offset, 0);
    EncodeFooter(footer, head.data());
    EncodeDynamicHeader(header, head.data() + kFooterSize);
    std::memset(head.data() + kTableOffset, 0xFF, table_bytes);
    for (const ParentLocator& l : header.parent_locators) {
      if (l.platform_code == kLocatorNone) continue;
      const std::string& text = l.platform_code == kLocatorWindowsRelative ? relative : absolute;
      std::memcpy(head.data() + l.data_offset, text.data(), text.size());
    }
  }

  std::string folder = FolderOf(path);
  std::string temporary;
  KTVHD_RETURN_IF_ERROR(TemporaryName(env, folder, &temporary));
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(fs.Create(temporary, &file));
  RemoveOnFailure cleanup(fs, temporary);
  // Nobody can know the temporary name yet; the lock is held from before
  // the image appears under its own name.
  KTVHD_RETURN_IF_ERROR(file->SetLock(LockMode::kExclusive));
  uint64_t footer_offset = head.size();
  if (o.type == DiskType::kFixed) {
    footer_offset = size;
    KTVHD_RETURN_IF_ERROR(file->Truncate(size));
  } else {
    KTVHD_RETURN_IF_ERROR(file->WriteAt(0, head.data(), head.size()));
  }
  uint8_t tail[kFooterSize];
  EncodeFooter(footer, tail);
  KTVHD_RETURN_IF_ERROR(file->WriteAt(footer_offset, tail, kFooterSize));
  KTVHD_RETURN_IF_ERROR(file->Sync());
  KTVHD_RETURN_IF_ERROR(fs.RenameNoReplace(temporary, path));
  cleanup.Retarget(path);
  KTVHD_RETURN_IF_ERROR(fs.SyncFolder(folder));
  std::string real;
  KTVHD_RETURN_IF_ERROR(fs.RealPath(path, &real));
  KTVHD_RETURN_IF_ERROR(Load(std::move(file), std::move(real), true, image));
  cleanup.Release();
  return kOk;
}

}  // namespace vhd
