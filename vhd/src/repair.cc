#include "vhd/repair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "block_table.h"
#include "byte_order.h"
#include "checksum.h"
#include "dynamic_header_codec.h"
#include "footer_codec.h"
#include "parent_locator_codec.h"
#include "path_text.h"
#include "planned_file.h"
#include "repair_undo_log.h"
#include "sector_bitmap.h"
#include "vhd/dynamic_header.h"
#include "vhd/footer.h"

namespace vhd {

bool RepairReport::Clean() const {
  return std::none_of(remaining.begin(), remaining.end(),
                      [](const CheckFinding& f) { return f.severity == FindingSeverity::kError; });
}

std::string RepairUndoPath(const std::string& disk_path) { return disk_path + ".repair-undo"; }

namespace {

constexpr size_t kFooterChecksumField = 64;
constexpr size_t kHeaderChecksumField = 36;
// Each round mends what the check of the previous round's result found; a
// mend can only reveal what the damage hid before (a footer rebuilt lets
// the table be checked), so a few rounds reach the end.
constexpr int kMaxRounds = 8;

std::string Number(uint64_t v) { return std::to_string(v); }

// Where a sparse disk's structures lie, as its footer, header and table say.
struct Layout {
  DiskType type = DiskType::kDynamic;
  uint64_t table_offset = 0;
  uint64_t block_bytes = 0;  // bitmap and data
  std::vector<uint32_t> entries;
  std::vector<Extent> occupied;  // footer copy, header, table, locators, every block named
};

Status ReadLayout(const PlannedFile& plan, const Footer& footer, Layout* layout) {
  layout->type = footer.disk_type;
  uint8_t raw[kDynamicHeaderSize];
  KTVHD_RETURN_IF_ERROR(plan.Read(footer.data_offset, raw, sizeof raw));
  // The header may be wrong in its checksum alone; its fields still hold.
  StoreBE32(raw + kHeaderChecksumField, VhdChecksum(raw, sizeof raw, kHeaderChecksumField));
  DynamicHeader header;
  KTVHD_RETURN_IF_ERROR(DecodeDynamicHeader(raw, &header));
  const uint64_t table_bytes = BlockTableBytes(header.max_table_entries);
  std::vector<uint8_t> table(table_bytes);
  KTVHD_RETURN_IF_ERROR(plan.Read(header.table_offset, table.data(), table.size()));
  DecodeBlockTable(table.data(), header.max_table_entries, &layout->entries);
  layout->table_offset = header.table_offset;
  layout->block_bytes =
      uint64_t{SectorBitmapBytes(header.block_size / kSectorSize)} + header.block_size;
  layout->occupied = {{0, kFooterSize},
                      {footer.data_offset, kDynamicHeaderSize},
                      {header.table_offset, table_bytes}};
  for (const ParentLocator& l : header.parent_locators) {
    uint64_t reserved = 0;
    if (l.platform_code == kLocatorNone || LocatorReservedBytes(l, &reserved) != kOk) continue;
    layout->occupied.push_back({l.data_offset, reserved});
  }
  for (uint32_t entry : layout->entries) {
    if (entry == kUnallocatedBlock) continue;
    layout->occupied.push_back({uint64_t{entry} * kSectorSize, layout->block_bytes});
  }
  return kOk;
}

class Planner {
 public:
  Planner(Env& env, const std::string& path, PlannedFile& plan, RepairReport* report)
      : env_(env), path_(path), plan_(plan), report_(report) {}

  // Plans the mends of one round; *acted is false when there was nothing
  // left to mend.
  Status Round(bool* acted) {
    *acted = false;
    PlanningEnv view(env_, path_, plan_);
    CheckOptions options;
    options.follow_parents = false;
    CheckReport check;
    KTVHD_RETURN_IF_ERROR(CheckDisk(view, path_, options, &check));
    std::vector<const CheckFinding*> mendable;
    for (const CheckFinding& f : check.findings) {
      // A fault mended once and found again is one the mend does not
      // reach: left to the report rather than mended over and over.
      if (f.repairable && f.level == 0 && mended_.insert({f.kind, f.offset}).second) {
        mendable.push_back(&f);
      }
    }
    if (mendable.empty()) return kOk;
    const size_t actions_before = report_->actions.size();
    // A footer rebuilt at the end goes where no block the table names
    // lies, so its place is found before any entry is cleared.
    const CheckFinding* footer = nullptr;
    for (const CheckFinding* f : mendable) {
      if (f->kind == "footer-damaged") footer = f;
    }
    Footer copy;
    uint8_t copy_raw[kFooterSize];
    bool from_copy = false;
    Layout layout;
    if (footer != nullptr) {
      KTVHD_RETURN_IF_ERROR(plan_.Read(0, copy_raw, sizeof copy_raw));
      from_copy = DecodeFooter(copy_raw, &copy) == kOk && copy.disk_type != DiskType::kFixed;
      if (from_copy) KTVHD_RETURN_IF_ERROR(ReadLayout(plan_, copy, &layout));
    }
    const int clear_step = ++step_;
    Footer current;
    const bool differencing =
        CurrentFooter(&current) && current.disk_type == DiskType::kDifferencing;
    for (const CheckFinding* f : mendable) {
      if (f->kind == "entry-past-end") ClearEntry(*f, differencing, clear_step);
    }
    const int mend_step = ++step_;
    for (const CheckFinding* f : mendable) {
      if (f->kind == "footer-damaged") {
        KTVHD_RETURN_IF_ERROR(from_copy ? RebuildFooter(copy_raw, layout, mend_step)
                                        : FixChecksum(*f, kFooterSize, kFooterChecksumField,
                                                      "footer-checksum", "footer", mend_step));
      } else if (f->kind == "footer-copy-damaged" || f->kind == "footer-copy-differs") {
        KTVHD_RETURN_IF_ERROR(RewriteCopy(mend_step));
      } else if (f->kind == "header-damaged") {
        KTVHD_RETURN_IF_ERROR(FixChecksum(*f, kDynamicHeaderSize, kHeaderChecksumField,
                                          "header-checksum", "dynamic header", mend_step));
      }
    }
    *acted = report_->actions.size() > actions_before;
    return kOk;
  }

 private:
  void Act(uint64_t offset, const uint8_t* bytes, size_t size, int step, const char* kind,
           std::string message) {
    plan_.Write(offset, bytes, size, step);
    report_->actions.push_back(RepairAction{offset, size, kind, std::move(message)});
  }

  void ClearEntry(const CheckFinding& f, bool differencing, int step) {
    uint8_t cleared[4];
    StoreBE32(cleared, kUnallocatedBlock);
    Act(f.offset, cleared, sizeof cleared, step, "entry-cleared",
        "table entry at " + Number(f.offset) + " cleared: " + f.message +
            ", and the file without its footer was cut there; " +
            (differencing ? "the block's range now reads as the parent"
                          : "the block's range now reads as zeros"));
  }

  // The footer as the file's two copies give it now (the end's first).
  bool CurrentFooter(Footer* footer) const {
    uint8_t raw[kFooterSize];
    if (plan_.size() >= kFooterSize &&
        plan_.Read(plan_.size() - kFooterSize, raw, sizeof raw) == kOk &&
        DecodeFooter(raw, footer) == kOk) {
      return true;
    }
    return plan_.Read(0, raw, sizeof raw) == kOk && DecodeFooter(raw, footer) == kOk;
  }

  // The footer at the end from its copy: in the file's last sector when no
  // structure and no block the table names lies there (that sector is the
  // footer's place, damaged), else after the end, so that no byte of a
  // block, even of one cut short, is overwritten.
  Status RebuildFooter(const uint8_t* copy_raw, const Layout& layout, int step) {
    const uint64_t size = plan_.size();
    const uint64_t sectors_end = RoundUpToSector(size);
    const Extent last_sector{sectors_end - kSectorSize, kSectorSize};
    bool taken = sectors_end < 2 * kSectorSize;
    for (const Extent& e : layout.occupied) taken = taken || Overlaps(e, last_sector);
    const uint64_t at = taken ? sectors_end : last_sector.offset;
    Act(at, copy_raw, kFooterSize, step, "footer-rebuilt",
        taken ? "footer appended at " + Number(at) + " from its copy at offset 0: the file (" +
                    Number(size) + " bytes) ends inside a block or right after one, without it"
              : "footer at the end rewritten from its copy at offset 0: no block lies in the "
                "last sector, which is the footer's place");
    return kOk;
  }

  Status RewriteCopy(int step) {
    uint8_t tail[kFooterSize];
    KTVHD_RETURN_IF_ERROR(plan_.Read(plan_.size() - kFooterSize, tail, sizeof tail));
    Act(0, tail, sizeof tail, step, "footer-copy-rewritten",
        "footer copy at offset 0 rewritten from the valid footer at " +
            Number(plan_.size() - kFooterSize));
    return kOk;
  }

  Status FixChecksum(const CheckFinding& f, size_t size, size_t field, const char* kind,
                     const char* what, int step) {
    std::vector<uint8_t> raw(size);
    KTVHD_RETURN_IF_ERROR(plan_.Read(f.offset, raw.data(), raw.size()));
    const uint32_t old_sum = LoadBE32(raw.data() + field);
    const uint32_t new_sum = VhdChecksum(raw.data(), raw.size(), field);
    StoreBE32(raw.data() + field, new_sum);
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X to 0x%08X", static_cast<unsigned>(old_sum),
                  static_cast<unsigned>(new_sum));
    Act(f.offset, raw.data(), raw.size(), step, kind,
        std::string(what) + " checksum at " + Number(f.offset + field) + " set from " + text +
            ": every other field of the " + what + " is valid");
    return kOk;
  }

  Env& env_;
  const std::string& path_;
  PlannedFile& plan_;
  RepairReport* report_;
  int step_ = 0;
  std::set<std::pair<std::string, uint64_t>> mended_;
};

// The sector-aligned ranges the writes touch, merged, each with what the
// file holds there now and what the plan puts there.
Status BuildUndoLog(const PlannedFile& plan, UndoLog* log) {
  log->old_length = plan.base_size();
  log->new_length = plan.size();
  std::vector<Extent> ranges;
  for (const PlannedWrite& w : plan.writes()) {
    const uint64_t begin = w.offset / kSectorSize * kSectorSize;
    const uint64_t end = std::min(RoundUpToSector(w.offset + w.bytes.size()), plan.size());
    ranges.push_back({begin, end - begin});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::vector<Extent> merged;
  for (Extent r : ranges) {
    if (!merged.empty() && r.offset <= merged.back().end()) {
      Extent& last = merged.back();
      const uint64_t end = std::max(r.end(), last.end());
      if (end - last.offset <= kMaxUndoRecordBytes) {
        last.length = end - last.offset;
        continue;
      }
      // A record is full: the rest starts where it ends, so that records
      // never overlap.
      r = {last.end(), end - last.end()};
    }
    merged.push_back(r);
  }
  for (const Extent& r : merged) {
    UndoRecord record;
    record.offset = r.offset;
    record.old_bytes.resize(r.length);
    record.new_bytes.resize(r.length);
    KTVHD_RETURN_IF_ERROR(plan.ReadBase(r.offset, record.old_bytes.data(), r.length));
    KTVHD_RETURN_IF_ERROR(plan.Read(r.offset, record.new_bytes.data(), r.length));
    log->records.push_back(std::move(record));
  }
  uint8_t tail[kFooterSize];
  Footer footer;
  if (plan.Read(plan.size() - kFooterSize, tail, sizeof tail) == kOk &&
      DecodeFooter(tail, &footer) == kOk) {
    log->disk_id = footer.unique_id;
  }
  return kOk;
}

// The undo file, complete and durable under its own name, or nothing: a
// temporary name first, synced, then renamed and the folder synced.
Status WriteUndoFile(Env& env, const std::string& undo_path, const UndoLog& log) {
  const std::string temporary = undo_path + ".new";
  bool exists = false;
  // A leftover of a repair cut before its rename; that repair never wrote
  // the disk.
  if (env.Exists(temporary, &exists) == kOk && exists) KTVHD_RETURN_IF_ERROR(env.Remove(temporary));
  const std::vector<uint8_t> bytes = EncodeUndoLog(log);
  Status status = kOk;
  {
    std::unique_ptr<File> file;
    KTVHD_RETURN_IF_ERROR(env.Create(temporary, &file));
    status = file->WriteAt(0, bytes.data(), bytes.size());
    if (status == kOk) status = file->Sync();
  }
  if (status == kOk) status = env.RenameNoReplace(temporary, undo_path);
  if (status != kOk) {
    env.Remove(temporary);
    return status;
  }
  return env.SyncFolder(FolderOf(undo_path));
}

}  // namespace

Status RepairDisk(Env& env, const std::string& path, const RepairOptions& options,
                  RepairReport* report) {
  *report = RepairReport{};
  report->undo_path = RepairUndoPath(path);
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(
      env.Open(path, options.dry_run ? FileAccess::kReadOnly : FileAccess::kReadWrite, &file));
  KTVHD_RETURN_IF_ERROR(file->SetLock(options.dry_run ? LockMode::kShared : LockMode::kExclusive));
  bool undo_exists = false;
  KTVHD_RETURN_IF_ERROR(env.Exists(report->undo_path, &undo_exists));
  if (undo_exists) return kFileExists;
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(file->GetSize(&size));
  report->file_size_before = size;

  PlannedFile plan(*file, size);
  {
    PlanningEnv view(env, path, plan);
    CheckReport before;
    KTVHD_RETURN_IF_ERROR(CheckDisk(view, path, CheckOptions{}, &before));
    report->findings_before = std::move(before.findings);
  }
  Planner planner(env, path, plan, report);
  for (int round = 0; round < kMaxRounds; ++round) {
    bool acted = false;
    KTVHD_RETURN_IF_ERROR(planner.Round(&acted));
    if (!acted) break;
  }
  {
    PlanningEnv view(env, path, plan);
    CheckReport after;
    KTVHD_RETURN_IF_ERROR(CheckDisk(view, path, CheckOptions{}, &after));
    report->remaining = std::move(after.findings);
  }
  report->file_size_after = plan.size();
  if (options.dry_run || plan.writes().empty()) return kOk;

  UndoLog log;
  KTVHD_RETURN_IF_ERROR(BuildUndoLog(plan, &log));
  KTVHD_RETURN_IF_ERROR(WriteUndoFile(env, report->undo_path, log));
  report->undo_written = true;
  // Step by step, each synced before the next: entries are cleared before
  // the footer that makes the cut file whole again is written.
  const std::vector<PlannedWrite>& writes = plan.writes();
  for (size_t i = 0; i < writes.size(); ++i) {
    KTVHD_RETURN_IF_ERROR(
        file->WriteAt(writes[i].offset, writes[i].bytes.data(), writes[i].bytes.size()));
    if (i + 1 == writes.size() || writes[i + 1].step != writes[i].step) {
      KTVHD_RETURN_IF_ERROR(file->Sync());
    }
  }
  return kOk;
}

namespace {

// Reading the undo file: a repair's own file is small (two copies of a few
// sectors); anything far larger is not one.
constexpr uint64_t kMaxUndoFileBytes = 64u << 20;

Status ReadUndoLog(Env& env, const std::string& undo_path, UndoLog* log) {
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(env.Open(undo_path, FileAccess::kReadOnly, &file));
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(file->GetSize(&size));
  if (size > kMaxUndoFileBytes) return kFileCorrupt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  KTVHD_RETURN_IF_ERROR(file->ReadAt(0, bytes.data(), bytes.size()));
  return DecodeUndoLog(bytes.data(), bytes.size(), log);
}

// Whether the disk, length bytes long, holds in every byte of every
// record either what the repair wrote or what it found: a finished
// repair, one cut short, or an undo cut short. Byte by byte, not sector
// by sector: a repair cut between two of its writes to one sector (two
// table entries side by side) leaves that sector neither as found nor as
// repaired, and it must still undo. The repair never writes a byte twice
// with different values, so no byte holds a third value.
Status DiskMatches(File& disk, uint64_t length, const UndoLog& log, bool* matches) {
  *matches = length == log.old_length || length == log.new_length;
  for (const UndoRecord& r : log.records) {
    if (!*matches) return kOk;
    for (uint64_t at = 0; at < r.old_bytes.size() && r.offset + at < length; at += kSectorSize) {
      const uint64_t offset = r.offset + at;
      const size_t n = static_cast<size_t>(
          std::min<uint64_t>({kSectorSize, r.old_bytes.size() - at, length - offset}));
      uint8_t sector[kSectorSize];
      KTVHD_RETURN_IF_ERROR(disk.ReadAt(offset, sector, n));
      // Past the old end there was nothing to find.
      const size_t old_n =
          offset >= log.old_length
              ? 0
              : static_cast<size_t>(std::min<uint64_t>(n, log.old_length - offset));
      for (size_t i = 0; i < n && *matches; ++i) {
        const bool is_new = sector[i] == r.new_bytes[at + i];
        const bool is_old = i < old_n && sector[i] == r.old_bytes[at + i];
        if (!is_new && !is_old) *matches = false;
      }
    }
  }
  return kOk;
}

}  // namespace

Status UndoRepair(Env& env, const std::string& path, UndoReport* report) {
  *report = UndoReport{};
  report->undo_path = RepairUndoPath(path);
  std::unique_ptr<File> disk;
  KTVHD_RETURN_IF_ERROR(env.Open(path, FileAccess::kReadWrite, &disk));
  KTVHD_RETURN_IF_ERROR(disk->SetLock(LockMode::kExclusive));
  UndoLog log;
  KTVHD_RETURN_IF_ERROR(ReadUndoLog(env, report->undo_path, &log));
  uint64_t length = 0;
  KTVHD_RETURN_IF_ERROR(disk->GetSize(&length));
  report->file_size_before = length;
  bool matches = false;
  KTVHD_RETURN_IF_ERROR(DiskMatches(*disk, length, log, &matches));
  if (!matches) return kInvalidData;
  // The old bytes, then the old length, synced; only then does the undo
  // file go. Cut anywhere before, the undo file still matches the disk
  // and a new undo finishes the job.
  for (const UndoRecord& r : log.records) {
    if (r.offset >= log.old_length) continue;
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(r.old_bytes.size(), log.old_length - r.offset));
    KTVHD_RETURN_IF_ERROR(disk->WriteAt(r.offset, r.old_bytes.data(), n));
  }
  if (length != log.old_length) KTVHD_RETURN_IF_ERROR(disk->Truncate(log.old_length));
  KTVHD_RETURN_IF_ERROR(disk->Sync());
  report->ranges_restored = log.records.size();
  report->file_size_after = log.old_length;
  KTVHD_RETURN_IF_ERROR(env.Remove(report->undo_path));
  return env.SyncFolder(FolderOf(report->undo_path));
}

}  // namespace vhd
