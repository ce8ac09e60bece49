// One VHD file: fixed, dynamic or differencing. Opening validates every
// structure a reader relies on; sector reads and writes work within this one
// level (a Chain stacks levels); writes allocate blocks crash-safely.
//
// Layout of the sparse images this engine creates:
//   0        footer copy (512)
//   512      dynamic header (1024)
//   1536     block allocation table, padded to whole sectors
//   ...      differencing disks: parent locator area (4 slots; two in use,
//            two spare so that a parent change never overwrites the text the
//            current header still points to)
//   ...      blocks: sector bitmap, then data (a differencing disk's
//            data starts on a 4 KiB boundary, with a gap before the
//            bitmap where needed)
//   EOF-512  footer
//
// Block allocation and its crash-safe ordering. New blocks go at the end of
// the block space, where the footer is. Before the old footer's place is
// reused, a footer is written further on (reserving room for several
// blocks) and synced, so the file always ends with a valid footer. New
// blocks' bitmaps and data are then written in place; their table entries
// are held in memory and committed later: sync (bitmaps and data durable),
// then the table entries (the commit point, each one 4 bytes in one
// sector). Bitmap bits newly set in already committed blocks are committed
// the same way, after the data sync. A crash therefore leaves every table
// entry and every set bit pointing at durable data: each sector reads as
// its old or its new content. Commits happen when the reserved room runs
// out, when enough bitmaps are dirty, on Flush and on Close; Close also
// trims unused reserved room (footer written at the trimmed end and synced
// before the file is cut). The footer's content never changes with
// allocation, so the copy at offset 0 stays identical to it.
//
// Threads: reads (QueryRun, ReadPresent, PresentSectorOffset,
// OverwritePresent), WriteSectors and Flush may run concurrently with each
// other; information calls run beside reads only, and anything else that
// changes the image (Close, metadata, merge and compaction's block calls,
// resizing) runs alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vhd/dynamic_header.h"
#include "vhd/env.h"
#include "vhd/extent.h"
#include "vhd/file.h"
#include "vhd/footer.h"
#include "vhd/status.h"
#include "vhd/unique_id.h"

namespace vhd {

// What a differencing disk records about its parent.
struct ParentLink {
  UniqueId parent_unique_id{};
  // Seconds since 2000-01-01 UTC.
  uint32_t parent_timestamp = 0;
  // Parent Unicode Name (UTF-16, at most 256 units).
  std::u16string parent_unicode_name;
  // Windows-form locator texts (backslash separators); empty = not written.
  std::u16string relative_locator;  // W2ru, e.g. ".\base.vhd"
  std::u16string absolute_locator;  // W2ku, e.g. "\srv\vm\base.vhd"
};

struct ImageCreateOptions {
  DiskType type = DiskType::kDynamic;
  // Bytes; a multiple of 512. Ignored for differencing disks (parent's).
  uint64_t virtual_size = 0;
  // Sparse disks: 0 means 2 MiB.
  uint32_t block_size = 0;
  // All zeros: a random one is generated.
  UniqueId unique_id{};
  // Differencing disks: the parent's size and the link to record.
  uint64_t parent_virtual_size = 0;
  ParentLink parent;
};

constexpr uint32_t kDefaultBlockSize = 2u << 20;
constexpr uint64_t kMinCreateSize = 3ull << 20;
constexpr uint64_t kMaxCreateSize = 2040ull << 30;

class Image {
 public:
  // Opens path, takes the image lock (kNone: no lock) and loads it.
  static Status Open(FileSystem& fs, const std::string& path, FileAccess access, LockMode lock,
                     std::unique_ptr<Image>* image);
  // Loads an image from a file opened (and locked, or not) by the caller.
  // real_path names it in results; writable must match how it was opened.
  static Status Load(std::unique_ptr<File> file, std::string real_path, bool writable,
                     std::unique_ptr<Image>* image);
  // Creates a new image file at path, crash-safely: it is built under a
  // temporary name in the same folder, synced, then renamed into place
  // without replacing anything, so path is either absent or complete.
  // kFileExists (path untouched) when path exists; on any failure no
  // file is left behind. The result is open for writing, locked exclusive.
  static Status Create(Env& env, const std::string& path, const ImageCreateOptions& options,
                       std::unique_ptr<Image>* image);

  // Commits and trims (see Close); errors are lost, so call Close first to
  // see them.
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Commits everything, syncs and trims reserved room. The image stays
  // usable afterwards.
  Status Close();

  // Closes (commit, sync, trim) and then stops this instance from writing
  // the file, while it keeps the file and its lock: another process that
  // shares the lock (an attachment server) becomes the file's one writer,
  // and room reserved or trimmed from here would race with its
  // allocations. Writes then fail with kAccessDenied. ResumeWriting
  // undoes it, for when the other writer never started.
  Status StopWriting();
  void ResumeWriting();

  const std::string& path() const { return path_; }
  // The OS descriptor behind the file (-1 when there is none), for handing
  // the open file to another process; the image keeps it.
  int descriptor() const { return file_->descriptor(); }
  bool writable() const { return writable_; }
  const FileIdentity& identity() const { return identity_; }

  const Footer& footer() const { return footer_; }
  DiskType type() const { return footer_.disk_type; }
  bool sparse() const { return footer_.disk_type != DiskType::kFixed; }
  bool differencing() const { return footer_.disk_type == DiskType::kDifferencing; }
  const UniqueId& unique_id() const { return footer_.unique_id; }
  uint64_t virtual_size() const { return footer_.current_size; }
  uint64_t sector_count() const { return footer_.current_size / kSectorSize; }
  // Sparse images only (zero / meaningless for fixed ones).
  const DynamicHeader& header() const { return header_; }
  uint32_t block_size() const { return sparse() ? header_.block_size : 0; }
  // Blocks that cover the virtual size.
  uint32_t block_count() const { return static_cast<uint32_t>(bat_.size()); }
  // Sparse images: blocks the table points into the file (0 for fixed ones).
  uint32_t allocated_block_count() const { return sparse() ? allocated_blocks_ : 0; }
  // The bytes of the file the image's structures take: a fixed image's data
  // and footer; a sparse image's footer, footer copy, dynamic header,
  // table, parent locator texts and each allocated block with its bitmap.
  // The file may be longer: room reserved for new blocks, or left unused
  // by a crash before it was trimmed.
  uint64_t UsedFileBytes() const;
  Status GetPhysicalSize(uint64_t* bytes);
  // The file's modification time (Unix seconds), asked of the file this
  // image holds open rather than of its path.
  Status GetModificationTime(int64_t* unix_seconds);

  // --- sectors of this level ---------------------------------------------
  // The run of sectors from `sector` (at most `limit`) whose data this
  // image holds (*present) or does not hold (zeros in a dynamic disk, the
  // parent's in a differencing disk). A present run of a sparse image
  // never crosses a block, so it lies in one piece of the file; a run not
  // held goes on through the unallocated blocks that follow.
  Status QueryRun(uint64_t sector, uint64_t limit, bool* present, uint32_t* run);
  // Reads sectors QueryRun reported present (one run).
  Status ReadPresent(uint64_t sector, uint32_t count, void* data);
  // Where in the file a sector QueryRun reported present lies; the rest of
  // its run follows contiguously.
  uint64_t PresentSectorOffset(uint64_t sector) const;
  // Overwrites sectors QueryRun reported present (one run) where they lie,
  // changing no metadata (see Chain::OverwritePresent).
  Status OverwritePresent(uint64_t sector, uint32_t count, const void* data);
  // Writes whole sectors, allocating blocks and setting bitmap bits.
  Status WriteSectors(uint64_t sector, uint64_t count, const void* data);
  // Commits pending allocations and bitmap changes and makes them durable.
  Status Flush();

  // --- metadata ------------------------------------------------------------
  // Both footer copies rewritten: the one at the end first, synced, then the
  // copy at offset 0, synced. A crash between leaves two valid footers of
  // which either may be read.
  Status SetUniqueId(const UniqueId& id);
  // Differencing disks: records a new parent link (parent id included).
  // Locator texts go to space the current header does not reference (a
  // spare slot or the end of the file), are synced, and only then is the
  // header rewritten in one write as the commit point.
  Status SetParentLink(const ParentLink& link);
  // Text of parent locator `index` of the header (validated at open).
  Status ReadLocatorText(size_t index, std::u16string* text);

 private:
  friend class EngineAccess;
  // Merge and compaction's block-level view (src/image_blocks.h).
  friend class ImageBlocks;
  // Re-pointing a child through a switch record, and opening an image
  // whose header such a switch left torn (src/parent_switch.h).
  friend class ParentSwitch;
  // Resizing (src/resize.cc) changes the footer, the header and the table.
  friend class ImageResizer;

  struct CachedBitmap {
    std::vector<uint8_t> bits;
    bool dirty = false;
    // Writes into the block since the entry was made (at most UINT32_MAX).
    uint32_t writes = 0;
  };

  Image() = default;
  // A dynamic header to take instead of the one in the file, at the offset
  // the footer names (a torn header's completion, see ParentSwitch).
  struct HeaderOverride {
    uint64_t offset = 0;
    const uint8_t* bytes = nullptr;  // kDynamicHeaderSize bytes
  };
  // Load, with the file handed back in *file when loading fails.
  static Status LoadKeepingFile(std::unique_ptr<File>* file, std::string real_path, bool writable,
                                const HeaderOverride* header, std::unique_ptr<Image>* image);
  // Reads footer, header and table again from the file, for a read-only
  // image whose file another open (a merge's writer) changed; the cached
  // bitmaps are dropped. On failure nothing changes in memory.
  Status Reload();
  // Writes link's locator texts where the current header points at
  // nothing (a spare slot or the end of the block space), not synced, and
  // gives the header that records link.
  Status PlaceParentLink(const ParentLink& link, DynamicHeader* updated);
  // Block-level calls (see ImageBlocks).
  std::vector<Extent> MetadataExtents() const;
  Status CommitBlockEntry(uint32_t block, uint32_t entry);
  Status SetBlockSpaceEnd(uint64_t new_end);
  void ForgetBitmap(uint32_t block);
  Status LoadMetadata();
  Status LoadFooter(uint64_t file_size, bool* tail_damaged, bool* copy_differs);
  Status LoadSparseMetadata();
  Status RepairFooters(bool tail_damaged, bool copy_differs);
  // Guards every change: refuses when read-only or after a failed commit.
  Status CheckWritable() const;
  Status Fail(Status status);

  // Writes the sectors as WriteSectors does, with put writing each piece's
  // data: n sectors, those from `done` on of the request, at the file
  // offset given.
  using PutSectors = std::function<Status(uint64_t offset, uint64_t done, uint64_t n)>;
  Status PlaceSectors(uint64_t sector, uint64_t count, const PutSectors& put);
  // WriteSectors with the data copied from source's file at source_offset.
  Status CopySectorsFrom(uint64_t sector, uint64_t count, File& source, uint64_t source_offset);
  // The next `count` new blocks are already announced: the next time room
  // runs out, room for all of them is reserved at once.
  void ExpectNewBlocks(uint64_t count);
  // Callers of the *Locked calls hold cache_mutex_.
  Status AllocateLocked(uint32_t block);
  Status ReserveBlockSpaceLocked(uint64_t bytes);
  // Commits pending allocations and new bits (durable: and syncs).
  Status Commit(bool durable);
  Status CommitLocked(bool durable);
  Status WriteFooterAt(uint64_t offset);
  // Bitmap of an allocated block from the cache (loaded on first use).
  // Callers hold cache_mutex_.
  Status CachedBitmapLocked(uint32_t block, CachedBitmap** entry);
  void TrimBitmapCacheLocked();
  uint64_t BlockOffset(uint32_t block) const { return uint64_t{bat_[block]} * kSectorSize; }
  Status FindLocatorSpace(uint64_t bytes, const std::vector<Extent>& taken, uint64_t* offset);

  std::unique_ptr<File> file_;
  // Set only while loading (LoadKeepingFile).
  const HeaderOverride* header_override_ = nullptr;
  std::string path_;
  bool writable_ = false;
  // Set by StopWriting on an image opened for writing.
  bool writing_stopped_ = false;
  FileIdentity identity_;
  Footer footer_;
  DynamicHeader header_;
  uint32_t sectors_per_block_ = 0;
  uint32_t bitmap_bytes_ = 0;
  std::vector<uint32_t> bat_;
  uint64_t footer_offset_ = 0;
  uint64_t next_block_offset_ = 0;
  uint32_t allocated_blocks_ = 0;
  // Bytes the next reservation of block room asks for (0: the first).
  uint64_t next_reserve_bytes_ = 0;
  // New blocks announced and not allocated yet (ExpectNewBlocks).
  uint64_t expected_new_blocks_ = 0;
  // Allocated blocks whose table entry is not on disk yet.
  std::vector<uint32_t> pending_blocks_;
  // Committed blocks whose cached bitmap has bits not on disk yet.
  std::vector<uint32_t> dirty_committed_;
  // The first failed sync or metadata write; writers read it unlocked.
  std::atomic<Status> failure_{kOk};

  // Held by writers for allocation and new bits, by readers for table
  // entries and bitmaps, and by a commit throughout: it guards bat_'s
  // entries, bitmaps_, pending_blocks_, dirty_committed_ and the block
  // space's end and room (next_block_offset_, footer_offset_,
  // allocated_blocks_, next_reserve_bytes_, expected_new_blocks_) while
  // writes run side by side.
  std::mutex cache_mutex_;
  std::unordered_map<uint32_t, CachedBitmap> bitmaps_;
};

}  // namespace vhd
