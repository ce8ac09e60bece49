#include "parent_switch.h"

#include <cstring>

#include "byte_order.h"
#include "dynamic_header_codec.h"
#include "path_text.h"
#include "repair_undo_log.h"

namespace vhd {

namespace {

constexpr char kMagic[8] = {'K', 'T', 'V', 'H', 'D', 'R', 'E', 'L'};
constexpr uint32_t kVersion = 1;
constexpr size_t kOldOffset = 24;
constexpr size_t kNewOffset = kOldOffset + kDynamicHeaderSize;
constexpr size_t kCrcOffset = kNewOffset + kDynamicHeaderSize;

// The record's new header for the header now in the file (raw), when raw
// is that header torn between the record's old and new bytes.
bool CompletesTornHeader(const SwitchRecord& record, const uint8_t* raw) {
  bool any_new = false;
  for (size_t at = 0; at < kDynamicHeaderSize; at += kSectorSize) {
    const bool is_old = std::memcmp(raw + at, record.old_header.data() + at, kSectorSize) == 0;
    const bool is_new = std::memcmp(raw + at, record.new_header.data() + at, kSectorSize) == 0;
    if (!is_old && !is_new) return false;
    if (is_new && !is_old) any_new = true;
  }
  return any_new;
}

// The record beside the image at real_path, when it completes the header
// the image's file holds.
bool FindCompletion(FileSystem& fs, const std::string& real_path, File& image_file,
                    SwitchRecord* record) {
  std::unique_ptr<File> file;
  if (fs.Open(ParentSwitch::RecordPath(real_path), FileAccess::kReadOnly, &file) != kOk) {
    return false;
  }
  uint64_t size = 0;
  if (file->GetSize(&size) != kOk || size != kSwitchRecordBytes) return false;
  std::vector<uint8_t> bytes(kSwitchRecordBytes);
  if (file->ReadAt(0, bytes.data(), bytes.size()) != kOk) return false;
  if (DecodeSwitchRecord(bytes.data(), bytes.size(), record) != kOk) return false;
  uint8_t raw[kDynamicHeaderSize];
  if (image_file.ReadAt(record->header_offset, raw, sizeof raw) != kOk) return false;
  return CompletesTornHeader(*record, raw);
}

}  // namespace

std::vector<uint8_t> EncodeSwitchRecord(const SwitchRecord& record) {
  std::vector<uint8_t> out(kSwitchRecordBytes);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  StoreBE32(&out[8], kVersion);
  StoreBE64(&out[16], record.header_offset);
  std::memcpy(&out[kOldOffset], record.old_header.data(), kDynamicHeaderSize);
  std::memcpy(&out[kNewOffset], record.new_header.data(), kDynamicHeaderSize);
  StoreBE32(&out[kCrcOffset], Crc32(out.data(), kCrcOffset));
  return out;
}

Status DecodeSwitchRecord(const uint8_t* bytes, size_t size, SwitchRecord* record) {
  *record = SwitchRecord{};
  if (size != kSwitchRecordBytes || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
      LoadBE32(bytes + 8) != kVersion || LoadBE32(bytes + 12) != 0 ||
      LoadBE32(bytes + kCrcOffset) != Crc32(bytes, kCrcOffset)) {
    return kFileCorrupt;
  }
  record->header_offset = LoadBE64(bytes + 16);
  if (record->header_offset % kSectorSize != 0) return kFileCorrupt;
  std::memcpy(record->old_header.data(), bytes + kOldOffset, kDynamicHeaderSize);
  std::memcpy(record->new_header.data(), bytes + kNewOffset, kDynamicHeaderSize);
  DynamicHeader decoded;
  if (DecodeDynamicHeader(record->new_header.data(), &decoded) != kOk) return kFileCorrupt;
  return kOk;
}

Status ParentSwitch::Switch(FileSystem& fs, Image& child, const ParentLink& link) {
  KTVHD_RETURN_IF_ERROR(child.CheckWritable());
  if (!child.differencing()) return kInvalidType;
  if (link.parent_unicode_name.size() > kParentNameUnits) return kInvalidParameter;
  KTVHD_RETURN_IF_ERROR(child.Commit(false));
  DynamicHeader updated;
  KTVHD_RETURN_IF_ERROR(child.PlaceParentLink(link, &updated));
  File& image_file = *child.file_;
  Status s = image_file.Sync();
  if (s != kOk) return child.Fail(s);

  SwitchRecord record;
  record.header_offset = child.footer_.data_offset;
  KTVHD_RETURN_IF_ERROR(
      image_file.ReadAt(record.header_offset, record.old_header.data(), kDynamicHeaderSize));
  EncodeDynamicHeader(updated, record.new_header.data());
  const std::string record_path = RecordPath(child.path());
  const std::string folder = FolderOf(record_path);
  // A record left by an earlier switch outlived its header write (the
  // crash came before its removal): nothing needs it any more.
  bool exists = false;
  KTVHD_RETURN_IF_ERROR(fs.Exists(record_path, &exists));
  if (exists) KTVHD_RETURN_IF_ERROR(fs.Remove(record_path));
  {
    std::unique_ptr<File> file;
    KTVHD_RETURN_IF_ERROR(fs.Create(record_path, &file));
    const std::vector<uint8_t> bytes = EncodeSwitchRecord(record);
    s = file->WriteAt(0, bytes.data(), bytes.size());
    if (s == kOk) s = file->Sync();
    file.reset();
    if (s == kOk) s = fs.SyncFolder(folder);
    if (s != kOk) {
      // The header is untouched: the record is not needed.
      fs.Remove(record_path);
      return s;
    }
  }
  // The commit point.
  s = image_file.WriteAt(record.header_offset, record.new_header.data(), kDynamicHeaderSize);
  if (s == kOk) s = image_file.Sync();
  if (s != kOk) return child.Fail(s);
  child.header_ = updated;
  // The switch is durable whatever becomes of the record: one left behind
  // is read only for a header torn between exactly these two versions.
  if (fs.Remove(record_path) == kOk) fs.SyncFolder(folder);
  return kOk;
}

Status ParentSwitch::LoadImage(FileSystem& fs, std::unique_ptr<File> file, std::string real_path,
                               bool writable, std::unique_ptr<Image>* image) {
  const Status s = Image::LoadKeepingFile(&file, real_path, writable, nullptr, image);
  if (s == kOk && writable && (*image)->differencing()) {
    // A header that reads is the old one (the switch never wrote it) or
    // the new one (the crash came before the record's removal): either
    // way a record beside it is done with, and the lock we hold says no
    // switch is under way.
    bool exists = false;
    const std::string record_path = RecordPath(real_path);
    if (fs.Exists(record_path, &exists) == kOk && exists && fs.Remove(record_path) == kOk) {
      fs.SyncFolder(FolderOf(record_path));
    }
  }
  if (s != kSparseHeaderChecksumMismatch) return s;
  SwitchRecord record;
  if (!FindCompletion(fs, real_path, *file, &record)) return s;
  const Image::HeaderOverride header{record.header_offset, record.new_header.data()};
  std::unique_ptr<Image> loaded;
  if (Image::LoadKeepingFile(&file, real_path, writable, &header, &loaded) != kOk) return s;
  if (writable) {
    File& image_file = *loaded->file_;
    Status w =
        image_file.WriteAt(record.header_offset, record.new_header.data(), kDynamicHeaderSize);
    if (w == kOk) w = image_file.Sync();
    if (w != kOk) return w;
    if (fs.Remove(RecordPath(real_path)) == kOk) fs.SyncFolder(FolderOf(real_path));
  }
  *image = std::move(loaded);
  return kOk;
}

}  // namespace vhd
