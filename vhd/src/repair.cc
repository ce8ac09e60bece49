#include "vhd/repair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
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
// Reading the undo file: a repair's own file is small (two copies of a few
// sectors, or of a table's sectors); anything far larger is not one, and a
// repair that would need a larger one is refused before it writes.
constexpr uint64_t kMaxUndoFileBytes = 64u << 20;

std::string Number(uint64_t v) { return std::to_string(v); }

// Why a table entry is cleared.
enum class Clear : uint8_t { kPastCut, kPastEnd, kOverMetadata, kOverlap };

struct ClearedEntry {
  uint32_t block;
  Clear why;
  uint32_t sector;  // where the entry put the block
};

// At most this many entries are weighed for clearing (12 bytes each): a
// table that needs more cleared than an undo file holds is refused
// (kNotSupported) before anything is planned on it.
constexpr size_t kMaxEntriesWeighed = size_t{4} << 20;

// Where a sparse disk's structures lie, as its footer and header say (the
// header's checksum left aside: the check decides whether to trust it).
struct Layout {
  Footer footer;
  DynamicHeader header;
  uint64_t table_bytes = 0;
  uint64_t block_bytes = 0;  // bitmap and data
  uint32_t needed = 0;       // the entries the disk's size uses
  std::vector<Extent> metadata;  // footer copy, header, table, locators
};

Status ReadLayout(const PlannedFile& plan, const Footer& footer, Layout* layout) {
  layout->footer = footer;
  uint8_t raw[kDynamicHeaderSize];
  KTVHD_RETURN_IF_ERROR(plan.Read(footer.data_offset, raw, sizeof raw));
  StoreBE32(raw + kHeaderChecksumField, VhdChecksum(raw, sizeof raw, kHeaderChecksumField));
  KTVHD_RETURN_IF_ERROR(DecodeDynamicHeader(raw, &layout->header));
  const DynamicHeader& header = layout->header;
  layout->table_bytes = BlockTableBytes(header.max_table_entries);
  layout->block_bytes =
      uint64_t{SectorBitmapBytes(header.block_size / kSectorSize)} + header.block_size;
  layout->needed = static_cast<uint32_t>(std::min<uint64_t>(
      header.max_table_entries, (footer.current_size + header.block_size - 1) / header.block_size));
  layout->metadata = {{0, kFooterSize},
                      {footer.data_offset, kDynamicHeaderSize},
                      {header.table_offset, layout->table_bytes}};
  if (footer.disk_type == DiskType::kDifferencing) {
    for (const ParentLocator& l : header.parent_locators) {
      uint64_t reserved = 0;
      if (l.platform_code == kLocatorNone || LocatorReservedBytes(l, &reserved) != kOk) continue;
      layout->metadata.push_back({l.data_offset, reserved});
    }
  }
  return kOk;
}

// Calls each(block, entry) for every allocated entry the disk's size uses,
// reading the table a piece at a time.
template <typename Each>
Status ForEachEntry(const PlannedFile& plan, const Layout& layout, Each each) {
  return ForEachAllocatedEntry(
      [&plan](uint64_t offset, void* data, size_t size) { return plan.Read(offset, data, size); },
      layout.header.table_offset, layout.needed, each);
}

// The entries a repair clears. In a file cut short (no footer at the
// end), every block that does not lie whole inside the file: the cut
// took it. With salvage, also what cannot be right in a file whose end
// is sound:
//   - a block past the end of block space (the footer's place): nothing
//     tells where it should be;
//   - a block over the footer copy, the header, the table or a locator:
//     the metadata holds those bytes, so they are not the block's data;
//   - blocks that overlap: the block that lies on the grid most blocks
//     share (offsets a whole number of blocks apart; on a tie, the grid
//     of a first block right after the metadata) keeps its bytes; of two on the grid, or two off it, the one first
//     in the file keeps them, and of two entries on one block, the lower
//     block number (a flipped entry most often copies another one's value,
//     and the table is written in block order). The others are cleared.
Status PlanClears(const PlannedFile& plan, const Layout& layout, bool cut, bool salvage,
                  std::vector<ClearedEntry>* clears) {
  clears->clear();
  const uint64_t end = cut ? plan.size() : plan.size() - kFooterSize;
  std::vector<Extent> metadata = layout.metadata;
  std::sort(metadata.begin(), metadata.end(),
            [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
  std::vector<ClearedEntry> placed;
  bool too_many = false;
  KTVHD_RETURN_IF_ERROR(ForEachEntry(plan, layout, [&](uint32_t block, uint32_t sector) {
    if (clears->size() + placed.size() >= kMaxEntriesWeighed) {
      too_many = true;
      return;
    }
    const uint64_t offset = uint64_t{sector} * kSectorSize;
    if (offset > end || end - offset < layout.block_bytes) {
      if (cut || salvage) clears->push_back({block, cut ? Clear::kPastCut : Clear::kPastEnd, sector});
      return;
    }
    if (!salvage) return;
    const Extent extent{offset, layout.block_bytes};
    for (const Extent& m : metadata) {
      if (Overlaps(extent, m)) {
        clears->push_back({block, Clear::kOverMetadata, sector});
        return;
      }
    }
    placed.push_back({block, Clear::kOverlap, sector});
  }));
  if (too_many) return kNotSupported;
  if (!salvage || placed.empty()) return kOk;
  std::sort(placed.begin(), placed.end(), [](const ClearedEntry& a, const ClearedEntry& b) {
    return a.sector != b.sector ? a.sector < b.sector : a.block < b.block;
  });
  // The grid: the offset most blocks share modulo the block's length;
  // where two offsets tie, the one the first block after the metadata
  // would have (writers put it there).
  const uint64_t block_sectors = layout.block_bytes / kSectorSize;
  uint64_t metadata_end = 0;
  for (const Extent& m : metadata) metadata_end = std::max(metadata_end, m.end());
  const uint64_t natural = RoundUpToSector(metadata_end) / kSectorSize % block_sectors;
  std::map<uint64_t, uint64_t> residues;
  for (const ClearedEntry& e : placed) ++residues[e.sector % block_sectors];
  uint64_t grid = natural;
  uint64_t most = residues.count(natural) ? residues[natural] : 0;
  for (const auto& [residue, n] : residues) {
    if (n > most) {
      grid = residue;
      most = n;
    }
  }
  const auto on_grid = [&](const ClearedEntry& e) { return e.sector % block_sectors == grid; };
  // One pass in file order; a block overlapping the one kept before it
  // is cleared, unless it is on the grid and the kept one is not: then
  // the kept one goes, and the newcomer is kept in its place.
  bool have_kept = false;
  ClearedEntry kept{};
  for (const ClearedEntry& e : placed) {
    if (have_kept && uint64_t{e.sector} * kSectorSize <
                         uint64_t{kept.sector} * kSectorSize + layout.block_bytes) {
      if (on_grid(e) && !on_grid(kept)) {
        clears->push_back(kept);
        kept = e;
      } else {
        clears->push_back(e);
      }
      continue;
    }
    kept = e;
    have_kept = true;
  }
  std::sort(clears->begin(), clears->end(),
            [](const ClearedEntry& a, const ClearedEntry& b) { return a.block < b.block; });
  return kOk;
}

// Whether the last sector before `size` holds metadata or a block the
// table names: then a footer rebuilt there would overwrite it.
Status LastSectorTaken(const PlannedFile& plan, const Layout& layout, uint64_t size, bool* taken) {
  const uint64_t sectors_end = RoundUpToSector(size);
  *taken = sectors_end < 2 * kSectorSize;
  if (*taken) return kOk;
  const Extent last{sectors_end - kSectorSize, kSectorSize};
  for (const Extent& m : layout.metadata) *taken = *taken || Overlaps(m, last);
  return ForEachEntry(plan, layout, [&](uint32_t, uint32_t sector) {
    *taken = *taken || Overlaps({uint64_t{sector} * kSectorSize, layout.block_bytes}, last);
  });
}

class Planner {
 public:
  Planner(Env& env, const std::string& path, PlannedFile& plan, bool salvage,
          RepairReport* report)
      : env_(env), path_(path), plan_(plan), salvage_(salvage), report_(report) {}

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
      const bool mend = f.repairable || (salvage_ && f.salvageable);
      if (mend && f.level == 0 && mended_.insert({f.kind, f.offset}).second) {
        mendable.push_back(&f);
      }
    }
    if (mendable.empty()) return kOk;
    const size_t actions_before = report_->actions.size();
    // A footer rebuilt at the end goes where no block the table names
    // lies, so its place is found before any entry is cleared.
    const CheckFinding* footer = nullptr;
    bool entries = false;
    for (const CheckFinding* f : mendable) {
      if (f->kind == "footer-damaged") footer = f;
      if (f->kind.rfind("entry-", 0) == 0) entries = true;
    }
    Footer copy;
    uint8_t copy_raw[kFooterSize];
    bool from_copy = false;
    bool last_taken = false;
    if (footer != nullptr && footer->repairable) {
      KTVHD_RETURN_IF_ERROR(plan_.Read(0, copy_raw, sizeof copy_raw));
      from_copy = DecodeFooter(copy_raw, &copy) == kOk && copy.disk_type != DiskType::kFixed;
      if (from_copy) {
        Layout layout;
        KTVHD_RETURN_IF_ERROR(ReadLayout(plan_, copy, &layout));
        KTVHD_RETURN_IF_ERROR(LastSectorTaken(plan_, layout, plan_.size(), &last_taken));
      }
    }
    const int clear_step = ++step_;
    if (entries) KTVHD_RETURN_IF_ERROR(ClearEntries(clear_step));
    const int mend_step = ++step_;
    for (const CheckFinding* f : mendable) {
      if (f->kind == "footer-damaged") {
        if (from_copy) {
          RebuildFooter(copy_raw, last_taken, mend_step);
        } else {
          KTVHD_RETURN_IF_ERROR(FixChecksum(*f, kFooterSize, kFooterChecksumField,
                                            "footer-checksum", "footer", mend_step));
        }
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
           std::string message, uint64_t given_up_offset = 0, uint64_t given_up_length = 0) {
    plan_.Write(offset, bytes, size, step);
    RepairAction action{offset, size, kind, std::move(message)};
    action.given_up_offset = given_up_offset;
    action.given_up_length = given_up_length;
    report_->actions.push_back(std::move(action));
  }

  // The footer as the file's two copies give it now (the end's first),
  // and whether it is the one at the end.
  bool CurrentFooter(Footer* footer, bool* at_end) const {
    uint8_t raw[kFooterSize];
    *at_end = plan_.size() >= kFooterSize &&
              plan_.Read(plan_.size() - kFooterSize, raw, sizeof raw) == kOk &&
              DecodeFooter(raw, footer) == kOk;
    if (*at_end) return true;
    return plan_.Read(0, raw, sizeof raw) == kOk && DecodeFooter(raw, footer) == kOk &&
           footer->disk_type != DiskType::kFixed;
  }

  // Every entry to clear, in runs of neighbouring blocks cleared for one
  // reason: one write and one action per run, which names the virtual
  // range that now reads as zeros or as the parent.
  Status ClearEntries(int step) {
    Footer footer;
    bool at_end = false;
    if (!CurrentFooter(&footer, &at_end) || footer.disk_type == DiskType::kFixed) return kOk;
    Layout layout;
    if (ReadLayout(plan_, footer, &layout) != kOk) return kOk;
    std::vector<ClearedEntry> clears;
    KTVHD_RETURN_IF_ERROR(PlanClears(plan_, layout, !at_end, salvage_, &clears));
    const bool differencing = footer.disk_type == DiskType::kDifferencing;
    const uint64_t end = at_end ? plan_.size() - kFooterSize : plan_.size();
    for (size_t i = 0; i < clears.size();) {
      size_t n = 1;
      while (i + n < clears.size() && clears[i + n].why == clears[i].why &&
             clears[i + n].block == clears[i].block + n) {
        ++n;
      }
      ClearRun(layout, &clears[i], n, end, differencing, step);
      i += n;
    }
    return kOk;
  }

  void ClearRun(const Layout& layout, const ClearedEntry* run, size_t n, uint64_t end,
                bool differencing, int step) {
    const uint64_t at = layout.header.table_offset + uint64_t{run[0].block} * 4;
    const std::vector<uint8_t> cleared(n * 4, 0xFF);
    const uint32_t last = run[n - 1].block;
    const uint64_t block_size = layout.header.block_size;
    const uint64_t range_begin = run[0].block * block_size;
    const uint64_t range_end =
        std::min<uint64_t>((uint64_t{last} + 1) * block_size, layout.footer.current_size);
    const std::string entries =
        n == 1 ? "table entry at " + Number(at) : "table entries at " + Number(at) + " to " +
                                                       Number(at + 4 * (n - 1));
    const std::string blocks = n == 1 ? "block " + Number(run[0].block)
                                      : "blocks " + Number(run[0].block) + " to " + Number(last);
    const std::string where =
        n == 1 ? " at " + Number(uint64_t{run[0].sector} * kSectorSize) : std::string();
    std::string why;
    switch (run[0].why) {
      case Clear::kPastCut:
        why = (n == 1 ? " ends" : " end") + std::string(" past the end of block space at ") +
              Number(end) + ", and the file without its footer was cut there";
        break;
      case Clear::kPastEnd:
        why = (n == 1 ? " ends" : " end") + std::string(" past the end of block space at ") +
              Number(end) + " of a file whose footer is sound: nothing tells where " +
              (n == 1 ? "it lies" : "they lie");
        break;
      case Clear::kOverMetadata:
        why = (n == 1 ? " overlaps" : " overlap") +
              std::string(" the footer copy, the header, the table or a locator, which hold "
                          "those bytes");
        break;
      case Clear::kOverlap:
        why = (n == 1 ? " overlaps" : " overlap") +
              std::string(" another block, which keeps the bytes (it lies on the blocks' grid, "
                          "or comes first in the file)");
        break;
    }
    const std::string reads = differencing ? "the parent" : "zeros";
    const std::string range =
        n == 1 ? "the block's range now reads as " + reads
               : "their range now reads as " + reads;
    Act(at, cleared.data(), cleared.size(), step, "entry-cleared",
        entries + " cleared: " + blocks + where + why + "; " + range, range_begin,
        range_end - range_begin);
    report_->actions.back().given_up_reads_parent = differencing;
  }

  // The footer at the end from its copy: in the file's last sector when no
  // structure and no block the table names lies there (that sector is the
  // footer's place, damaged), else after the end, so that no byte of a
  // block, even of one cut short, is overwritten.
  void RebuildFooter(const uint8_t* copy_raw, bool taken, int step) {
    const uint64_t size = plan_.size();
    const uint64_t sectors_end = RoundUpToSector(size);
    const uint64_t at = taken ? sectors_end : sectors_end - kSectorSize;
    Act(at, copy_raw, kFooterSize, step, "footer-rebuilt",
        taken ? "footer appended at " + Number(at) + " from its copy at offset 0: the file (" +
                    Number(size) + " bytes) ends inside a block or right after one, without it"
              : "footer at the end rewritten from its copy at offset 0: no block lies in the "
                "last sector, which is the footer's place");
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
            (f.repairable ? std::string(": every other field of the ") + what + " is valid"
                          : std::string(": every other field of the ") + what +
                                " is kept as found, though nothing vouches for it; if the "
                                "damage lies in its identifier, a child made over this disk "
                                "no longer opens (set-parent points it here again)"));
    return kOk;
  }

  Env& env_;
  const std::string& path_;
  PlannedFile& plan_;
  bool salvage_;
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
  // Ranges that touch become one, then each is cut into records of at
  // most kMaxUndoRecordBytes, which follow one another without overlap.
  std::vector<Extent> joined;
  for (const Extent& r : ranges) {
    if (!joined.empty() && r.offset <= joined.back().end()) {
      Extent& last = joined.back();
      last.length = std::max(r.end(), last.end()) - last.offset;
      continue;
    }
    joined.push_back(r);
  }
  std::vector<Extent> merged;
  for (const Extent& r : joined) {
    for (uint64_t at = r.offset; at < r.end(); at += kMaxUndoRecordBytes) {
      merged.push_back({at, std::min<uint64_t>(kMaxUndoRecordBytes, r.end() - at)});
    }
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
  if (bytes.size() > kMaxUndoFileBytes) return kNotSupported;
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

// Plans rounds of mends until nothing is left to mend.
Status Plan(Env& env, const std::string& path, bool salvage, PlannedFile& plan,
            RepairReport* report) {
  Planner planner(env, path, plan, salvage, report);
  for (int round = 0; round < kMaxRounds; ++round) {
    bool acted = false;
    KTVHD_RETURN_IF_ERROR(planner.Round(&acted));
    if (!acted) break;
  }
  return kOk;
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
  KTVHD_RETURN_IF_ERROR(Plan(env, path, options.salvage, plan, report));
  {
    PlanningEnv view(env, path, plan);
    CheckReport after;
    KTVHD_RETURN_IF_ERROR(CheckDisk(view, path, CheckOptions{}, &after));
    report->remaining = std::move(after.findings);
  }
  // What a salvage would mend beyond: planned on a copy of the plan,
  // never written.
  const bool salvageable = std::any_of(
      report->remaining.begin(), report->remaining.end(),
      [](const CheckFinding& f) { return f.level == 0 && f.salvageable; });
  if (!options.salvage && salvageable) {
    PlannedFile probe = plan;
    RepairReport salvage;
    // A salvage that could not be planned (too large) leaves nothing to
    // say here; asked for, it fails with the reason.
    if (Plan(env, path, true, probe, &salvage) == kOk) {
      report->salvage_would = std::move(salvage.actions);
    }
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
