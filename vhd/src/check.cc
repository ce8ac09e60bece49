#include "vhd/check.h"

#include <algorithm>
#include <map>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

#include "aligned_buffer.h"
#include "block_table.h"
#include "byte_order.h"
#include "checksum.h"
#include "dynamic_header_codec.h"
#include "footer_codec.h"
#include "parent_locator_codec.h"
#include "planned_file.h"
#include "progress_meter.h"
#include "sector_bitmap.h"
#include "vhd/chain.h"
#include "vhd/dynamic_header.h"
#include "vhd/footer.h"
#include "vhd/image.h"
#include "vhd/parent_locator.h"

namespace vhd {

bool CheckReport::HasErrors() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const CheckFinding& f) { return f.severity == FindingSeverity::kError; });
}

namespace {

// Deep reads go through this much of the file at a time.
constexpr size_t kDeepReadBytes = 8u << 20;

const char* FooterProblem(Status status) {
  switch (status) {
    case kDriveFooterMissing:
      return "no footer cookie";
    case kDriveFooterChecksumMismatch:
      return "footer checksum does not match";
    case kFormatUnsupportedVersion:
      return "unsupported footer format version";
    case kFormatUnknown:
      return "unknown disk type";
    case kDriveFooterCorrupt:
      return "data offset wrong for the disk type";
    case kInvalidSize:
      return "disk size zero, not whole sectors or too large";
    default:
      return "footer unreadable";
  }
}

const char* HeaderProblem(Status status) {
  switch (status) {
    case kSparseHeaderCorrupt:
      return "header cookie or data offset wrong";
    case kSparseHeaderChecksumMismatch:
      return "header checksum does not match";
    case kSparseHeaderUnsupportedVersion:
      return "unsupported header version";
    case kInvalidBlockSize:
      return "block size not a power of two from 512 B to 256 MiB";
    default:
      return "header unreadable";
  }
}

// Whether the 512 or 1024 bytes differ from a valid structure only in
// their checksum field: then a new checksum mends them.
bool OnlyChecksumWrong(Status status) {
  return status == kDriveFooterChecksumMismatch ||
         status == kSparseHeaderChecksumMismatch;
}

// An allocated block and where its table entry puts it. Eight bytes: a
// table of 2^24 entries gives 128 MiB of them at most.
struct Placed {
  uint32_t sector;
  uint32_t block;
  uint64_t offset() const { return uint64_t{sector} * kSectorSize; }
};

class LevelChecker {
 public:
  LevelChecker(File& file, size_t level, const std::string& path, const CheckOptions& options,
               CheckReport* report)
      : file_(file), level_(level), path_(path), options_(options), report_(report) {}

  // Fails only when the file cannot be read; *structure_sound is false when
  // an error was found (the chain is then not followed further).
  Status Run(bool* structure_sound) {
    *structure_sound = false;
    KTVHD_RETURN_IF_ERROR(file_.GetSize(&file_size_));
    summary_.path = path_;
    summary_.type = "unknown";
    summary_.file_size = file_size_;
    const size_t findings_before = report_->findings.size();
    findings_begin_ = findings_before;
    bool footer_ok = false;
    KTVHD_RETURN_IF_ERROR(CheckFooters(&footer_ok));
    if (footer_ok) {
      summary_.type = DiskTypeName(footer_.disk_type);
      summary_.virtual_size = footer_.current_size;
      if (footer_.disk_type == DiskType::kFixed) {
        CheckFixedSize();
      } else {
        KTVHD_RETURN_IF_ERROR(CheckSparse());
      }
    }
    if (header_finding_ != kNoFinding) {
      for (size_t i = findings_before; i < report_->findings.size(); ++i) {
        const CheckFinding& f = report_->findings[i];
        if (i != header_finding_ && f.severity == FindingSeverity::kError && !f.repairable) {
          DistrustHeader("the table it describes does not hold together (" + f.kind + ")");
          break;
        }
      }
    }
    if (footer_from_copy_finding_ != kNoFinding && !entries_examined_) {
      CheckFinding& footer_finding = report_->findings[footer_from_copy_finding_];
      footer_finding.repairable = false;
      footer_finding.message += ", but the header or the table it describes is not";
    }
    FinishSummaries();
    report_->levels.push_back(summary_);
    *structure_sound = footer_ok && !ErrorsSince(findings_before);
    return kOk;
  }

  const Footer& footer() const { return footer_; }
  const DynamicHeader& header() const { return header_; }

  // What the deep check of this level reads, once Run has found its sound
  // blocks.
  uint64_t deep_bytes() const {
    return deep_blocks_.size() * (deep_bitmap_bytes_ + header_.block_size);
  }

  // Reads every sound block in file order, neighbours in one read. Its
  // findings go to *findings, its counts to *summary.
  Status DeepCheck(CheckedLevel* summary, std::vector<CheckFinding>* findings,
                   ProgressMeter& meter) {
    // A level whose table could not be read has no sound blocks to read.
    if (deep_blocks_.empty()) return kOk;
    findings_ = findings;
    Status status = ReadBlocks(deep_blocks_, deep_bitmap_bytes_, summary, meter);
    FinishSummaries();
    findings_ = &report_->findings;
    return status;
  }

 private:
  // Whether a finding of kind would only be counted into its kind's
  // summary; then it is counted. Callers in a loop over the table ask
  // first, so as not to build a message that is thrown away.
  bool Fold(const char* kind) {
    auto found = tallies_.find(std::string_view(kind));
    if (found == tallies_.end()) return false;
    Tally& t = found->second;
    if (t.seen <= kFindingsOfAKindListed) return false;
    ++t.seen;
    ++(*t.where)[t.summary].count;
    return true;
  }

  void Add(uint64_t offset, const char* kind, std::string message, bool repairable,
           FindingSeverity severity = FindingSeverity::kError, bool salvageable = false) {
    if (Fold(kind)) return;
    Tally& t = tallies_.try_emplace(kind).first->second;
    if (++t.seen > kFindingsOfAKindListed) {
      // The first beyond the listed ones stands for all that follow.
      t.where = findings_;
      t.summary = findings_->size();
    }
    CheckFinding f;
    f.level = level_;
    f.path = path_;
    f.offset = offset;
    f.kind = kind;
    f.message = std::move(message);
    f.repairable = repairable;
    f.salvageable = salvageable;
    f.severity = severity;
    findings_->push_back(std::move(f));
  }

  // The summaries' messages, once their counts are known.
  void FinishSummaries() {
    for (auto& [kind, t] : tallies_) {
      if (t.where == nullptr || t.finished) continue;
      CheckFinding& f = (*t.where)[t.summary];
      f.message = std::to_string(f.count) + " more " + kind + " findings, the first: " + f.message;
      t.finished = true;
    }
  }
  bool ErrorsSince(size_t first) const {
    for (size_t i = first; i < report_->findings.size(); ++i) {
      if (report_->findings[i].severity == FindingSeverity::kError) return true;
    }
    return false;
  }

  Status CheckFooters(bool* footer_ok) {
    if (file_size_ < kFooterSize) {
      Add(0, "file-too-short",
          "the file holds " + std::to_string(file_size_) + " bytes, less than one footer", false);
      return kOk;
    }
    tail_offset_ = file_size_ - kFooterSize;
    uint8_t tail[kFooterSize];
    uint8_t copy[kFooterSize];
    KTVHD_RETURN_IF_ERROR(file_.ReadAt(tail_offset_, tail, kFooterSize));
    KTVHD_RETURN_IF_ERROR(file_.ReadAt(0, copy, kFooterSize));
    Footer tail_footer;
    Footer copy_footer;
    const Status tail_status = DecodeFooter(tail, &tail_footer);
    const Status copy_status = DecodeFooter(copy, &copy_footer);
    const bool copy_sparse = copy_status == kOk && copy_footer.disk_type != DiskType::kFixed;
    if (tail_status == kOk) {
      tail_valid_ = true;
      footer_ = tail_footer;
      *footer_ok = true;
      if (footer_.disk_type == DiskType::kFixed) return kOk;  // offset 0 is data
      if (copy_status != kOk) {
        Add(0, "footer-copy-damaged",
            std::string("the footer copy at offset 0 is damaged: ") + FooterProblem(copy_status),
            true);
      } else if (std::memcmp(tail, copy, kFooterSize) != 0) {
        Add(0, "footer-copy-differs", "the footer copy at offset 0 differs from the footer", true);
      }
    } else if (copy_sparse) {
      footer_ = copy_footer;
      *footer_ok = true;
      // Repairable once the header and the table the copy describes are
      // found readable (Run decides): only they tell where the blocks end
      // and so where the footer goes.
      footer_from_copy_finding_ = report_->findings.size();
      Add(tail_offset_, "footer-damaged",
          std::string("the footer at the end of the file is damaged (") +
              FooterProblem(tail_status) + "); its copy at offset 0 is valid",
          true);
    } else {
      // Neither copy decodes. A wrong checksum alone is mended with
      // certainty only when the copy at offset 0 holds the same bytes: two
      // copies that agree vouch for every field. A lone footer (a fixed
      // disk's, or one whose copy is gone) could as well be wrong in any
      // field the checksum covers, its identifier among them, which its
      // children record: a new checksum would bless that. --salvage does
      // it knowingly (a fixed disk only when the size agrees with the file).
      Footer fresh;
      const bool only_checksum =
          OnlyChecksumWrong(tail_status) && DecodeFooterWithFreshChecksum(tail, &fresh);
      const bool copy_agrees = copy_status != kDriveFooterMissing &&
                               std::memcmp(tail, copy, kFooterSize) == 0 &&
                               fresh.disk_type != DiskType::kFixed;
      std::string message = std::string("the footer at the end of the file is damaged: ") +
                            FooterProblem(tail_status) +
                            (copy_status == kDriveFooterMissing
                                 ? std::string()
                                 : std::string("; so is its copy at offset 0: ") +
                                       FooterProblem(copy_status));
      if (only_checksum && !copy_agrees) {
        message += "; every other field reads valid, but no copy vouches for them";
      }
      const bool salvageable = only_checksum && !copy_agrees &&
                               (fresh.disk_type != DiskType::kFixed ||
                                fresh.current_size == tail_offset_);
      Add(tail_offset_, "footer-damaged", std::move(message), only_checksum && copy_agrees,
          FindingSeverity::kError, salvageable);
      return kOk;
    }
    if (footer_.saved_state != 0) {
      Add(tail_offset_ + 84, "saved-state",
          "the saved-state flag is set: a virtual machine's state depends on this disk", false,
          FindingSeverity::kWarning);
    }
    if ((footer_.features & kFeaturesReserved) == 0) {
      Add(tail_offset_ + 8, "features-reserved-bit",
          "the features field lacks its always-set reserved bit", false, FindingSeverity::kWarning);
    }
    return kOk;
  }

  void CheckFixedSize() {
    if (tail_offset_ != footer_.current_size) {
      Add(tail_offset_, "fixed-size-mismatch",
          "the footer says " + std::to_string(footer_.current_size) +
              " bytes of data, the file holds " + std::to_string(tail_offset_),
          false);
    }
  }

  Status CheckSparse() {
    // Where the metadata must end: before the footer at the end, or, when
    // that is missing (a cut file), before the end of the file, as a
    // repair appends the footer there.
    const uint64_t end = MetadataEnd();
    metadata_.push_back({0, kFooterSize});
    if (footer_.data_offset > end || end - footer_.data_offset < kDynamicHeaderSize ||
        footer_.data_offset < kFooterSize) {
      Add(0, "header-outside-file",
          "the footer's data offset " + std::to_string(footer_.data_offset) +
              " leaves no room for the dynamic header inside the file",
          false);
      return kOk;
    }
    uint8_t raw[kDynamicHeaderSize];
    KTVHD_RETURN_IF_ERROR(file_.ReadAt(footer_.data_offset, raw, kDynamicHeaderSize));
    Status header_status = DecodeDynamicHeader(raw, &header_);
    if (header_status != kOk) {
      const bool only_checksum =
          OnlyChecksumWrong(header_status) && DecodeWithFreshChecksum(raw, &header_);
      if (only_checksum) header_finding_ = report_->findings.size();
      Add(footer_.data_offset, "header-damaged",
          std::string("the dynamic header is damaged: ") + HeaderProblem(header_status),
          only_checksum);
      // With only its checksum wrong the rest of the header is readable:
      // go on to tell what else is wrong.
      if (!only_checksum) return kOk;
    }
    metadata_.push_back({footer_.data_offset, kDynamicHeaderSize});
    summary_.block_size = header_.block_size;

    const uint64_t needed = (footer_.current_size + header_.block_size - 1) / header_.block_size;
    const uint64_t table_bytes = BlockTableBytes(header_.max_table_entries);
    const uint64_t header_at = footer_.data_offset;
    // A header wrong only in its checksum is mended with certainty only
    // where the fields that place and size the table agree with the rest
    // of the file: the table in the sector after the header, as every
    // writer lays it out, and as long as the disk's size needs. A flipped
    // bit there would otherwise be blessed, and the disk would read other
    // blocks, or zeros, where it held data.
    if (header_finding_ != kNoFinding) {
      if (header_.table_offset != header_at + kDynamicHeaderSize) {
        DistrustHeader("its table offset " + std::to_string(header_.table_offset) +
                       " is not the sector after the header");
      } else if (header_.max_table_entries != needed) {
        DistrustHeader("its table of " + std::to_string(header_.max_table_entries) +
                       " entries is not the " + std::to_string(needed) +
                       " the disk's size needs");
      }
    }
    bool table_ok = true;
    if (header_.max_table_entries < needed) {
      Add(header_at + 28, "table-too-small",
          "the table has " + std::to_string(header_.max_table_entries) +
              " entries; the disk size needs " + std::to_string(needed),
          false);
      table_ok = false;
    }
    if (header_.table_offset % kSectorSize != 0 || header_.table_offset < kFooterSize ||
        header_.table_offset > end || end - header_.table_offset < table_bytes) {
      Add(header_at + 16, "table-outside-file",
          "the block table at " + std::to_string(header_.table_offset) + " (" +
              std::to_string(table_bytes) + " bytes) is not whole sectors inside the file",
          false);
      return kOk;
    }
    const Extent table{header_.table_offset, table_bytes};
    if (Overlaps(table, metadata_[1])) {
      Add(header_.table_offset, "table-over-header", "the block table overlaps the dynamic header",
          false);
      return kOk;
    }
    metadata_.push_back(table);
    if (footer_.disk_type == DiskType::kDifferencing) KTVHD_RETURN_IF_ERROR(CheckLocators());
    if (!table_ok) return kOk;
    return CheckEntries(static_cast<uint32_t>(needed));
  }

  uint64_t MetadataEnd() const { return tail_valid_ ? tail_offset_ : file_size_; }

 public:
  // Whether a new checksum would mend the header, once its parent is
  // found carrying the identifier the header records (a differencing
  // disk's parent identifier is a field the checksum covers too).
  bool HeaderMendAwaitsParent() const {
    return header_finding_ != kNoFinding && footer_.disk_type == DiskType::kDifferencing &&
           report_->findings[header_finding_].repairable;
  }
  uint64_t header_offset() const { return footer_.data_offset; }

  // The header's checksum-only mend is no longer certain, for the reason.
  void DistrustHeader(const std::string& reason) {
    CheckFinding& f = report_->findings[header_finding_];
    if (!f.repairable) return;
    f.repairable = false;
    f.message += "; every other field reads valid, but " + reason +
                 ", so a new checksum could bless the damaged field";
    // Nor is anything salvaged by it: a table read through a field that
    // may be the damaged one is not the table.
    for (size_t i = findings_begin_; i < report_->findings.size(); ++i) {
      report_->findings[i].salvageable = false;
    }
  }

 private:

  // The footer as it decodes once its checksum field is set right; false
  // when something besides the checksum is wrong too.
  static bool DecodeFooterWithFreshChecksum(const uint8_t* raw, Footer* footer) {
    uint8_t fixed[kFooterSize];
    std::memcpy(fixed, raw, kFooterSize);
    StoreBE32(fixed + 64, VhdChecksum(fixed, kFooterSize, 64));
    return DecodeFooter(fixed, footer) == kOk;
  }

  // The header as it decodes once its checksum field is set right; false
  // when something besides the checksum is wrong too.
  static bool DecodeWithFreshChecksum(const uint8_t* raw, DynamicHeader* header) {
    uint8_t fixed[kDynamicHeaderSize];
    std::memcpy(fixed, raw, kDynamicHeaderSize);
    StoreBE32(fixed + 36, VhdChecksum(fixed, kDynamicHeaderSize, 36));
    return DecodeDynamicHeader(fixed, header) == kOk;
  }

  Status CheckLocators() {
    const uint64_t end = MetadataEnd();
    const uint64_t header_at = footer_.data_offset;
    for (size_t i = 0; i < kParentLocatorCount; ++i) {
      const ParentLocator& l = header_.parent_locators[i];
      if (l.platform_code == kLocatorNone) continue;
      const uint64_t entry_at = header_at + 576 + i * kParentLocatorSize;
      uint64_t reserved = 0;
      if (LocatorReservedBytes(l, &reserved) != kOk) {
        Add(entry_at, "locator-space",
            "parent locator " + std::to_string(i) + ": data space " + std::to_string(l.data_space) +
                " is not whole sectors or is smaller than its text (" +
                std::to_string(l.data_length) + " bytes)",
            false);
        continue;
      }
      if (l.data_offset % kSectorSize != 0 || l.data_offset < kFooterSize || l.data_offset > end ||
          end - l.data_offset < reserved) {
        Add(entry_at, "locator-outside-file",
            "parent locator " + std::to_string(i) + ": its data at " +
                std::to_string(l.data_offset) + " is not whole sectors inside the file",
            false);
        continue;
      }
      const Extent e{l.data_offset, reserved};
      bool over = false;
      for (const Extent& m : metadata_) over = over || Overlaps(e, m);
      if (over) {
        Add(entry_at, "locator-over-metadata",
            "parent locator " + std::to_string(i) + ": its data overlaps the header or the table",
            false);
        continue;
      }
      if (l.platform_code == kLocatorWindowsRelative ||
          l.platform_code == kLocatorWindowsAbsolute) {
        std::string bytes(l.data_length, '\0');
        KTVHD_RETURN_IF_ERROR(file_.ReadAt(l.data_offset, bytes.data(), bytes.size()));
        std::u16string text;
        if (DecodeLocatorText(bytes, &text) != kOk) {
          Add(l.data_offset, "locator-text",
              "parent locator " + std::to_string(i) + ": its text is not valid UTF-16", false);
        }
      }
      locators_.push_back(e);
    }
    return kOk;
  }

  // The table is read a piece at a time: only the allocated entries the
  // disk's size uses are kept, eight bytes each, so the memory a table
  // takes is bounded by what the file holds. Entries past what the disk's
  // size needs are counted into one finding.
  Status CheckEntries(uint32_t needed) {
    const uint64_t bitmap_bytes = SectorBitmapBytes(header_.block_size / kSectorSize);
    const uint64_t block_bytes = bitmap_bytes + header_.block_size;
    // A file without its tail footer was most likely cut: its blocks may
    // reach the very end (a repair appends the footer behind them).
    const uint64_t end = tail_valid_ ? tail_offset_ : file_size_;
    entries_examined_ = true;
    std::vector<Placed> placed;
    std::vector<Extent> fixed_areas = metadata_;
    fixed_areas.insert(fixed_areas.end(), locators_.begin(), locators_.end());
    uint32_t over_metadata_blocks = 0;
    const auto each = [&](uint32_t block, uint32_t entry) {
      if (block >= needed) {
        if (Fold("entry-beyond-disk")) return;
        Add(header_.table_offset + uint64_t{block} * 4, "entry-beyond-disk",
            "table entry " + std::to_string(block) + " lies beyond the disk's " +
                std::to_string(needed) + " blocks but is allocated",
            false, FindingSeverity::kWarning);
        return;
      }
      // A block over the metadata is one finding of its own, judged
      // here: only the rest is kept for the pass in file order.
      const uint64_t offset = uint64_t{entry} * kSectorSize;
      if (OverMetadata({offset, block_bytes}, fixed_areas) && offset <= end &&
          end - offset >= block_bytes) {
        if (Fold("entry-over-metadata")) return;
        Add(header_.table_offset + uint64_t{block} * 4, "entry-over-metadata",
            "block " + std::to_string(block) + " at " + std::to_string(offset) +
                " overlaps the header, the table or a locator",
            false, FindingSeverity::kError, true);
        ++over_metadata_blocks;
        return;
      }
      placed.push_back({entry, block});
    };
    const auto read = [this](uint64_t offset, void* data, size_t size) {
      return file_.ReadAt(offset, data, size);
    };
    KTVHD_RETURN_IF_ERROR(
        ForEachAllocatedEntry(read, header_.table_offset, header_.max_table_entries, each));
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      return a.sector != b.sector ? a.sector < b.sector : a.block < b.block;
    });
    // One pass in file order: each block against the end of block space
    // and against the previous one (the fixed areas were judged above).
    uint64_t previous_end = 0;
    uint32_t previous_block = 0;
    bool have_previous = false;
    std::vector<Placed> sound;
    for (const Placed& p : placed) {
      const uint64_t entry_at = header_.table_offset + uint64_t{p.block} * 4;
      const uint64_t offset = p.offset();
      const auto name = [&p] { return "block " + std::to_string(p.block); };
      if (offset > end || end - offset < block_bytes) {
        // A file cut short (its tail footer gone) loses the blocks past
        // the cut; their entries can be cleared, the range then reads as
        // zeros or as the parent. With a valid tail footer the entry
        // itself is wrong, and nothing tells what it should be.
        if (Fold("entry-past-end")) continue;
        Add(entry_at, "entry-past-end",
            name() + " at " + std::to_string(offset) + " ends past the end of block space at " +
                std::to_string(end),
            !tail_valid_, FindingSeverity::kError, true);
        continue;
      }
      if (have_previous && offset < previous_end) {
        if (Fold("entry-overlaps-block")) continue;
        Add(entry_at, "entry-overlaps-block",
            name() + " at " + std::to_string(offset) + " overlaps block " +
                std::to_string(previous_block),
            false, FindingSeverity::kError, true);
        continue;
      }
      previous_end = offset + block_bytes;
      previous_block = p.block;
      have_previous = true;
      sound.push_back(p);
    }
    summary_.allocated_blocks = static_cast<uint32_t>(placed.size()) + over_metadata_blocks;
    // The deep reads come once the whole chain's structure is known, so
    // that their progress has one total.
    if (options_.deep) {
      deep_blocks_ = std::move(sound);
      deep_bitmap_bytes_ = bitmap_bytes;
    }
    return kOk;
  }

  Status ReadBlocks(const std::vector<Placed>& blocks, uint64_t bitmap_bytes, CheckedLevel* summary,
                    ProgressMeter& meter) {
    const uint64_t block_bytes = bitmap_bytes + header_.block_size;
    const uint32_t sectors = header_.block_size / kSectorSize;
    const size_t per_read = std::max<size_t>(1, kDeepReadBytes / block_bytes);
    AlignedBuffer buffer(per_read * block_bytes);
    const bool differencing = footer_.disk_type == DiskType::kDifferencing;
    size_t i = 0;
    while (i < blocks.size()) {
      // Blocks that follow one another in the file are read together.
      size_t run = 1;
      while (run < per_read && i + run < blocks.size() &&
             blocks[i + run].offset() == blocks[i].offset() + run * block_bytes) {
        ++run;
      }
      KTVHD_RETURN_IF_ERROR(file_.ReadAt(blocks[i].offset(), buffer.data(), run * block_bytes));
      KTVHD_RETURN_IF_ERROR(meter.Advance(run * block_bytes));
      for (size_t k = 0; k < run; ++k) {
        const uint8_t* bitmap = buffer.data() + k * block_bytes;
        const uint8_t* data = bitmap + bitmap_bytes;
        uint32_t present = 0;
        bool present_all_zero = true;
        for (uint32_t s = 0; s < sectors; ++s) {
          if (!TestSectorBit(bitmap, s)) continue;
          ++present;
          if (present_all_zero && !AllZero(data + uint64_t{s} * kSectorSize, kSectorSize)) {
            present_all_zero = false;
          }
        }
        const uint32_t block = blocks[i + k].block;
        if (present == 0) {
          if (differencing) continue;  // reads as the parent, as unallocated would
          ++summary->zero_blocks;
          summary->reclaimable_bytes += block_bytes;
          continue;
        }
        if (!present_all_zero) continue;
        if (differencing) {
          if (Fold("present-sectors-zero")) continue;
          Add(blocks[i + k].offset(), "present-sectors-zero",
              "block " + std::to_string(block) + " marks " + std::to_string(present) +
                  " sectors present that all read as zeros: they hide the parent's data there",
              false, FindingSeverity::kWarning);
        } else {
          ++summary->zero_blocks;
          summary->reclaimable_bytes += block_bytes;
        }
      }
      i += run;
    }
    return kOk;
  }

  static bool OverMetadata(const Extent& extent, const std::vector<Extent>& areas) {
    for (const Extent& a : areas) {
      if (Overlaps(extent, a)) return true;
    }
    return false;
  }

  static bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  }

  File& file_;
  size_t level_;
  std::string path_;
  const CheckOptions& options_;
  CheckReport* report_;
  uint64_t file_size_ = 0;
  uint64_t tail_offset_ = 0;
  bool tail_valid_ = false;
  static constexpr size_t kNoFinding = ~size_t{0};
  size_t footer_from_copy_finding_ = kNoFinding;
  size_t header_finding_ = kNoFinding;  // a header wrong only in its checksum
  size_t findings_begin_ = 0;           // where the level's findings start
  bool entries_examined_ = false;
  Footer footer_;
  DynamicHeader header_;
  std::vector<Extent> metadata_;
  std::vector<Extent> locators_;
  CheckedLevel summary_;
  std::vector<CheckFinding>* findings_ = &report_->findings;
  std::vector<Placed> deep_blocks_;
  struct Tally {
    uint64_t seen = 0;
    std::vector<CheckFinding>* where = nullptr;  // the summary's vector
    size_t summary = 0;
    bool finished = false;
  };
  std::map<std::string, Tally, std::less<>> tallies_;
  uint64_t deep_bitmap_bytes_ = 0;
};

// The finding for a differencing level whose parent cannot be used, or
// the parent's path in *parent_path.
Status FindParent(Env& env, const std::string& child_path, size_t level, const Footer& child_footer,
                  const DynamicHeader& child_header, CheckReport* report,
                  std::string* parent_path) {
  parent_path->clear();
  ChainOpenOptions open;
  open.open_parents = false;
  open.lock_policy = LockPolicy::kNone;
  std::unique_ptr<Chain> child;
  std::vector<std::string> candidates;
  if (Chain::Open(env, child_path, open, &child) != kOk ||
      child->ParentCandidates(&candidates) != kOk) {
    return kOk;  // its own findings say why
  }
  CheckFinding f;
  f.level = level;
  f.path = child_path;
  f.offset = child_footer.data_offset + 40;  // the parent identifier
  std::string mismatched;
  std::string damaged;
  for (const std::string& candidate : candidates) {
    std::unique_ptr<Image> parent;
    Status opened = Image::Open(env, candidate, FileAccess::kReadOnly, LockMode::kNone, &parent);
    if (opened != kOk) {
      bool exists = false;
      if (damaged.empty() && env.Exists(candidate, &exists) == kOk && exists &&
          opened != kAccessDenied && opened != kFileNotFound &&
          opened != kPathNotFound) {
        damaged = candidate;
      }
      continue;
    }
    if (parent->unique_id() != child_header.parent_unique_id) {
      if (mismatched.empty()) mismatched = candidate;
      continue;
    }
    if (parent->virtual_size() != child_footer.current_size) {
      f.kind = "parent-size-mismatch";
      f.message = "the parent " + candidate + " is " + std::to_string(parent->virtual_size()) +
                  " bytes, the child " + std::to_string(child_footer.current_size);
      report->findings.push_back(f);
      return kOk;
    }
    *parent_path = candidate;
    return kOk;
  }
  if (!damaged.empty()) {
    // A parent that does not load is most likely the one: its own level's
    // findings tell what is wrong with it.
    *parent_path = damaged;
    return kOk;
  }
  if (!mismatched.empty()) {
    f.kind = "parent-id-mismatch";
    f.message =
        "the parent " + mismatched + " has another identifier than the one this disk records";
  } else {
    f.kind = "parent-missing";
    f.message = "no parent found where this disk says it is" +
                (candidates.empty() ? std::string() : " (first tried: " + candidates[0] + ")");
  }
  report->findings.push_back(f);
  return kOk;
}

// Whether the parent of the differencing disk at path, found through its
// header as a new checksum would leave it, carries the identifier that
// header records: only then is the checksum the header's only fault.
Status ParentVouchesForHeader(Env& env, const std::string& path, File& file, size_t level,
                              const Footer& footer, const DynamicHeader& header, bool* vouches) {
  *vouches = false;
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(file.GetSize(&size));
  uint8_t raw[kDynamicHeaderSize];
  KTVHD_RETURN_IF_ERROR(file.ReadAt(footer.data_offset, raw, sizeof raw));
  StoreBE32(raw + 36, VhdChecksum(raw, sizeof raw, 36));
  PlannedFile mended(file, size);
  mended.Write(footer.data_offset, raw, sizeof raw, 1);
  PlanningEnv view(env, path, mended);
  CheckReport scratch;
  std::string parent_path;
  KTVHD_RETURN_IF_ERROR(FindParent(view, path, level, footer, header, &scratch, &parent_path));
  if (parent_path.empty() || !scratch.findings.empty()) return kOk;
  std::unique_ptr<Image> parent;
  if (Image::Open(env, parent_path, FileAccess::kReadOnly, LockMode::kNone, &parent) != kOk) {
    return kOk;
  }
  *vouches = parent->unique_id() == header.parent_unique_id;
  return kOk;
}

// A level checked for its structure, kept open for the deep reads.
struct CheckedFile {
  std::unique_ptr<File> file;
  std::unique_ptr<LevelChecker> checker;
  size_t findings_end;  // where the level's own findings end in the report
};

// Checks the structure of every level, one after another; stops at the
// first level it cannot follow past.
Status CheckStructure(Env& env, const std::string& path, const CheckOptions& options,
                      CheckReport* report, std::vector<CheckedFile>* checked) {
  std::set<FileIdentity, bool (*)(const FileIdentity&, const FileIdentity&)> seen(
      [](const FileIdentity& a, const FileIdentity& b) {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
      });
  std::string level_path = path;
  for (size_t level = 0; !level_path.empty(); ++level) {
    std::unique_ptr<File> file;
    Status opened = env.Open(level_path, FileAccess::kReadOnly, &file);
    if (opened != kOk) {
      if (level == 0) return opened;
      return kOk;  // FindParent opened it a moment ago; nothing more to say
    }
    FileIdentity identity;
    if (file->GetIdentity(&identity) == kOk && !seen.insert(identity).second) {
      CheckFinding f;
      f.level = level - 1;
      f.path = report->levels.back().path;
      f.kind = "parent-cycle";
      f.message = "the chain comes back to " + level_path;
      report->findings.push_back(f);
      return kOk;
    }
    if (level >= kMaxChainDepth) {
      CheckFinding f;
      f.level = level;
      f.path = level_path;
      f.kind = "chain-too-deep";
      f.message = "the chain is deeper than " + std::to_string(kMaxChainDepth) + " levels";
      report->findings.push_back(f);
      return kOk;
    }
    auto checker = std::make_unique<LevelChecker>(*file, level, level_path, options, report);
    bool sound = false;
    Status status = checker->Run(&sound);
    if (status != kOk) {
      if (level == 0) return status;
      CheckFinding f;
      f.level = level;
      f.path = level_path;
      f.kind = "unreadable";
      f.message = "the file could not be read (error " + std::to_string(StatusCode(status)) + ")";
      report->findings.push_back(f);
      return kOk;
    }
    if (checker->HeaderMendAwaitsParent()) {
      bool vouches = false;
      KTVHD_RETURN_IF_ERROR(ParentVouchesForHeader(env, level_path, *file, level,
                                                   checker->footer(), checker->header(),
                                                   &vouches));
      if (!vouches) {
        checker->DistrustHeader(
            "no parent carries the identifier it records where it says the parent is");
      }
    }
    checked->push_back({std::move(file), std::move(checker), report->findings.size()});
    const LevelChecker& done = *checked->back().checker;
    if (!sound || !options.follow_parents || done.footer().disk_type != DiskType::kDifferencing) {
      return kOk;
    }
    std::string parent;
    KTVHD_RETURN_IF_ERROR(
        FindParent(env, level_path, level, done.footer(), done.header(), report, &parent));
    level_path = parent;
  }
  return kOk;
}

}  // namespace

Status CheckDisk(Env& env, const std::string& path, const CheckOptions& options,
                 CheckReport* report, const ProgressCallback& progress) {
  *report = CheckReport{};
  report->deep = options.deep;
  std::vector<CheckedFile> checked;
  KTVHD_RETURN_IF_ERROR(CheckStructure(env, path, options, report, &checked));
  if (!options.deep) return kOk;

  uint64_t total = 0;
  for (const CheckedFile& c : checked) total += c.checker->deep_bytes();
  ProgressMeter meter(progress, total);
  KTVHD_RETURN_IF_ERROR(meter.Start());
  // Each level's deep findings follow its own, in front of what the walk
  // found next (its parent's findings, a missing parent).
  size_t inserted = 0;
  for (size_t level = 0; level < checked.size(); ++level) {
    std::vector<CheckFinding> found;
    Status status = checked[level].checker->DeepCheck(&report->levels[level], &found, meter);
    if (status != kOk && status != kOperationAborted && level > 0) {
      CheckFinding f;
      f.level = level;
      f.path = report->levels[level].path;
      f.kind = "unreadable";
      f.message = "the file could not be read (error " + std::to_string(StatusCode(status)) + ")";
      found.push_back(f);
    }
    report->findings.insert(report->findings.begin() + checked[level].findings_end + inserted,
                            found.begin(), found.end());
    inserted += found.size();
    if (status == kOperationAborted || (status != kOk && level == 0)) return status;
    if (status != kOk) return kOk;
  }
  meter.Finish();
  return kOk;
}

}  // namespace vhd
