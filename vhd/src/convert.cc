#include "vhd/convert.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vhd/chain.h"
#include "vhd/image.h"
#include "progress_meter.h"

namespace vhd {
namespace {

// Work goes in pieces of this size, a multiple of every block size up to
// it, so that a dynamic result's blocks are judged whole.
constexpr uint64_t kPieceBytes = 2u << 20;

bool AllZero(const uint8_t* p, size_t n) {
  // Word by word: this runs over every byte the source holds.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A run of the source's bytes.
struct Run {
  uint64_t offset;
  uint64_t length;
};

// Where the disk's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // The runs of [offset, offset + length) that may hold data, in order:
  // the bytes between them certainly read as zeros. Asked for one piece
  // after another, from the start to the end.
  virtual Status DataIn(uint64_t offset, uint64_t length, std::vector<Run>* runs) = 0;
  virtual Status Read(uint64_t offset, void* out, size_t length) = 0;
};

// A plain file: its holes, as the file system records them, are not read.
class RawSource : public Source {
 public:
  RawSource(std::unique_ptr<File> file, uint64_t size) : file_(std::move(file)), size_(size) {}
  uint64_t size() const override { return size_; }
  Status DataIn(uint64_t offset, uint64_t length, std::vector<Run>* runs) override {
    runs->clear();
    const uint64_t end = offset + length;
    // The range found last serves every piece it reaches into.
    if (!found_ || offset >= data_end_) KTVHD_RETURN_IF_ERROR(Find(offset));
    while (data_begin_ < end) {
      const uint64_t from = std::max(offset, data_begin_);
      const uint64_t to = std::min(end, data_end_);
      if (from < to) runs->push_back(Run{from, to - from});
      if (data_end_ >= end) break;
      KTVHD_RETURN_IF_ERROR(Find(data_end_));
    }
    return kOk;
  }
  Status Read(uint64_t offset, void* out, size_t length) override {
    return file_->ReadAt(offset, out, length);
  }

 private:
  Status Find(uint64_t offset) {
    KTVHD_RETURN_IF_ERROR(file_->FindData(offset, &data_begin_, &data_end_));
    found_ = true;
    // A file that grew since it was measured: what lies past the size
    // taken is not the disk's.
    data_begin_ = std::min(data_begin_, size_);
    data_end_ = std::min(std::max(data_end_, data_begin_), size_);
    if (data_begin_ == data_end_) data_begin_ = data_end_ = size_;
    return kOk;
  }

  std::unique_ptr<File> file_;
  uint64_t size_;
  bool found_ = false;
  uint64_t data_begin_ = 0;
  uint64_t data_end_ = 0;
};

class ChainSource : public Source {
 public:
  explicit ChainSource(std::unique_ptr<Chain> chain) : chain_(std::move(chain)) {}
  uint64_t size() const override { return chain_->virtual_size(); }
  Status DataIn(uint64_t offset, uint64_t length, std::vector<Run>* runs) override {
    runs->clear();
    extents_.clear();
    KTVHD_RETURN_IF_ERROR(chain_->MapExtents(offset, length, &extents_));
    for (const DataExtent& e : extents_) {
      if (e.level == kZeroExtent) continue;
      if (!runs->empty() && runs->back().offset + runs->back().length == e.offset) {
        runs->back().length += e.length;
      } else {
        runs->push_back(Run{e.offset, e.length});
      }
    }
    return kOk;
  }
  Status Read(uint64_t offset, void* out, size_t length) override {
    return chain_->Read(offset, out, length);
  }

 private:
  std::unique_ptr<Chain> chain_;
  std::vector<DataExtent> extents_;
};

// Where they go.
class Target {
 public:
  virtual ~Target() = default;
  virtual Status Write(uint64_t offset, const void* data, size_t length) = 0;
  // Everything durable; the file is complete.
  virtual Status Finish() = 0;
};

class RawTarget : public Target {
 public:
  explicit RawTarget(std::unique_ptr<File> file) : file_(std::move(file)) {}
  Status Write(uint64_t offset, const void* data, size_t length) override {
    return file_->WriteAt(offset, data, length);
  }
  Status Finish() override { return file_->Sync(); }

 private:
  std::unique_ptr<File> file_;
};

class VhdTarget : public Target {
 public:
  explicit VhdTarget(std::unique_ptr<Chain> chain) : chain_(std::move(chain)) {}
  Status Write(uint64_t offset, const void* data, size_t length) override {
    return chain_->Write(offset, data, length);
  }
  Status Finish() override {
    KTVHD_RETURN_IF_ERROR(chain_->Flush());
    return chain_->Close();
  }

 private:
  std::unique_ptr<Chain> chain_;
};

Status OpenSource(Env& env, const std::string& path, SourceFormat format_given, bool share,
                  std::unique_ptr<Source>* source, ConvertResult* result) {
  std::unique_ptr<File> file;
  KTVHD_RETURN_IF_ERROR(env.Open(path, FileAccess::kReadOnly, &file));
  uint64_t size = 0;
  KTVHD_RETURN_IF_ERROR(file->GetSize(&size));
  bool vhd = format_given == SourceFormat::kVhd;
  if (format_given == SourceFormat::kDetect) {
    KTVHD_RETURN_IF_ERROR(IdentifyImage(*file, &result->source_kind));
    if (IsForeignImage(result->source_kind)) return kNotSupported;
    vhd = result->source_kind == ImageKind::kVhd;
  }
  if (!vhd) {
    if (size == 0 || size % kSectorSize != 0) return kInvalidParameter;
    result->source_format = ImageFormat::kRaw;
    source->reset(new RawSource(std::move(file), size));
    return kOk;
  }
  file.reset();
  ChainOpenOptions options;
  if (share) options.lock_policy = LockPolicy::kNone;
  std::unique_ptr<Chain> chain;
  KTVHD_RETURN_IF_ERROR(Chain::Open(env, path, options, &chain));
  result->source_format = ImageFormat::kVhd;
  source->reset(new ChainSource(std::move(chain)));
  return kOk;
}

Status CreateTarget(Env& env, const std::string& path, uint64_t size, const ConvertOptions& options,
                    std::unique_ptr<Target>* target) {
  if (options.target_format == ImageFormat::kRaw) {
    std::unique_ptr<File> file;
    KTVHD_RETURN_IF_ERROR(env.Create(path, &file));
    if (Status s = file->Truncate(size); s != kOk) {
      file.reset();
      env.Remove(path);
      return s;
    }
    target->reset(new RawTarget(std::move(file)));
    return kOk;
  }
  if (options.target_type != DiskType::kDynamic && options.target_type != DiskType::kFixed) {
    return kInvalidParameter;
  }
  ChainCreateOptions create;
  create.type = options.target_type;
  create.virtual_size = size;
  create.block_size = options.block_size;
  std::unique_ptr<Chain> chain;
  KTVHD_RETURN_IF_ERROR(Chain::Create(env, path, create, &chain));
  target->reset(new VhdTarget(std::move(chain)));
  return kOk;
}

// Adds to *writes the runs of grains of piece[begin, end) (the piece's
// bytes from `offset` on) that do not read as zeros, a run of such grains
// as one write.
void FindWrites(uint64_t offset, const uint8_t* piece, size_t begin, size_t end, size_t grain,
                std::vector<Run>* writes) {
  size_t at = begin;
  while (at < end) {
    size_t step = std::min(grain, end - at);
    if (AllZero(piece + at, step)) {
      at += step;
      continue;
    }
    size_t stop = at + step;
    while (stop < end) {
      step = std::min(grain, end - stop);
      if (AllZero(piece + stop, step)) break;
      stop += step;
    }
    writes->push_back(Run{offset + at, stop - at});
    at = stop;
  }
}

// One piece of the source, read, and what of it is to be written.
struct Piece {
  uint64_t offset = 0;
  // The piece's bytes, where it has any to write; none for a piece the
  // source knows to read as zeros, which needs neither reading nor a
  // buffer.
  std::unique_ptr<std::vector<uint8_t>> bytes;
  std::vector<Run> writes;  // in the disk's offsets, within the piece
};

// Reads the runs of the piece at piece->offset that may hold data into
// *bytes and finds what of them is to be written. Runs are widened to
// whole grains (the piece starts on one), and runs that then share a
// grain taken together as one span; the bytes of a span outside its runs
// are zeros. What the source knows to read as zeros is neither read nor
// looked at.
Status ReadRuns(Source& source, const std::vector<Run>& runs, size_t length, size_t grain,
                Piece* piece) {
  const uint64_t offset = piece->offset;
  uint8_t* bytes = piece->bytes->data();
  for (size_t first = 0; first < runs.size();) {
    const size_t span_begin = static_cast<size_t>(runs[first].offset - offset) / grain * grain;
    size_t span_end = 0;
    size_t last = first;  // one past the span's runs
    for (; last < runs.size(); ++last) {
      const size_t run_begin = static_cast<size_t>(runs[last].offset - offset);
      if (last > first && run_begin >= span_end) break;
      const size_t run_end = run_begin + static_cast<size_t>(runs[last].length);
      span_end = std::min(length, (run_end + grain - 1) / grain * grain);
    }
    size_t filled = span_begin;
    for (size_t j = first; j < last; ++j) {
      const size_t run_begin = static_cast<size_t>(runs[j].offset - offset);
      const size_t run_length = static_cast<size_t>(runs[j].length);
      std::memset(bytes + filled, 0, run_begin - filled);
      KTVHD_RETURN_IF_ERROR(source.Read(offset + run_begin, bytes + run_begin, run_length));
      filled = run_begin + run_length;
    }
    std::memset(bytes + filled, 0, span_end - filled);
    FindWrites(offset, bytes, span_begin, span_end, grain, &piece->writes);
    first = last;
  }
  return kOk;
}

// Reads the source's pieces in order on a thread of its own, ahead of the
// caller, who writes them: reading (and looking for zeros) and writing
// then overlap instead of taking turns, which is most of what a copy
// between files in memory costs. Only the caller writes and reports
// progress, so the target sees the same writes in the same order as from
// a plain loop, and a request to stop stops the writes at once. Pieces
// without data take no buffer and run further ahead, and each side wakes
// the other only when it waits, so that a disk of holes costs no thread
// switch a piece. Where no thread can be started, the caller reads each
// piece itself when it asks for it, as a plain loop would.
class ReadAhead {
 public:
  ReadAhead(Source& source, size_t grain) : source_(source), grain_(grain) {
    for (int i = 0; i < kBuffers; ++i) {
      free_.push_back(std::make_unique<std::vector<uint8_t>>(kPieceBytes));
    }
    try {
      reader_ = std::thread([this] { ReadAll(); });
    } catch (const std::system_error&) {
      in_caller_ = true;
    }
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable()) reader_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece, in order; the caller hands it back with Done. A
  // failure to read is returned here, in its place in the order.
  Status Next(Piece* piece) {
    if (in_caller_) {
      const Status status = ReadOne(next_offset_, piece);
      next_offset_ += kPieceBytes;
      return status;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (ready_.empty() && failure_ == kOk) {
      writer_waits_ = true;
      changed_.wait(lock, [this] { return !ready_.empty() || failure_ != kOk; });
      writer_waits_ = false;
    }
    if (ready_.empty()) return failure_;
    *piece = std::move(ready_.front());
    ready_.pop_front();
    return kOk;
  }
  void Done(Piece* piece) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (piece->bytes) free_.push_back(std::move(piece->bytes));
    if (reader_waits_ && ReaderMayGoOn()) changed_.notify_all();
  }

 private:
  // One being written, one ready, one being read.
  static constexpr int kBuffers = 3;
  // Pieces read ahead, most of them without data; a reader that has this
  // many waits until half of them are written.
  static constexpr size_t kMostAhead = 64;

  bool ReaderMayGoOn() const {
    if (stopping_) return true;
    if (ready_.size() > (holding_ ? kMostAhead / 2 : kMostAhead - 1)) return false;
    return !needs_buffer_ || !free_.empty();
  }

  // Waits until the reader may add a piece (with a buffer when
  // needs_buffer_); false when it is to stop.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock) {
    holding_ = ready_.size() >= kMostAhead;
    if (!ReaderMayGoOn()) {
      reader_waits_ = true;
      changed_.wait(lock, [this] { return ReaderMayGoOn(); });
      reader_waits_ = false;
    }
    holding_ = false;
    return !stopping_;
  }

  void Add(Piece piece, Status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status != kOk) {
      failure_ = status;
    } else {
      ready_.push_back(std::move(piece));
    }
    if (writer_waits_) changed_.notify_all();
  }

  // Reads the piece at offset, once there is room for it; kOperationAborted
  // when the reader is to stop first.
  Status ReadOne(uint64_t offset, Piece* piece) {
    piece->offset = offset;
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(kPieceBytes, source_.size() - offset));
    KTVHD_RETURN_IF_ERROR(source_.DataIn(offset, length, &runs_));
    if (runs_.empty()) return kOk;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      needs_buffer_ = true;
      const bool go_on = WaitForRoom(lock);
      needs_buffer_ = false;
      if (!go_on) return kOperationAborted;
      piece->bytes = std::move(free_.back());
      free_.pop_back();
    }
    return ReadRuns(source_, runs_, length, grain_, piece);
  }

  void ReadAll() {
    for (uint64_t offset = 0; offset < source_.size(); offset += kPieceBytes) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!WaitForRoom(lock)) return;
      }
      Piece piece;
      const Status status = ReadOne(offset, &piece);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
      }
      Add(std::move(piece), status);
      if (status != kOk) return;
    }
  }

  Source& source_;
  const size_t grain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
  std::deque<Piece> ready_;
  Status failure_ = kOk;
  bool stopping_ = false;
  bool writer_waits_ = false;
  bool reader_waits_ = false;
  bool needs_buffer_ = false;  // the reader's next piece holds data
  bool holding_ = false;       // the reader waits for half its lead to go
  std::vector<Run> runs_;      // the reader's
  bool in_caller_ = false;     // no thread: Next reads
  uint64_t next_offset_ = 0;   // where Next reads next, then
  std::thread reader_;
};

// Copies what may hold data, piece by piece; within a piece, runs of
// `grain` bytes that read as zeros are not written (a dynamic result's
// grain is its block, so such a block stays unallocated).
Status Copy(Source& source, Target& target, size_t grain, ProgressMeter& meter,
            uint64_t* data_bytes) {
  ReadAhead pieces(source, grain);
  for (uint64_t offset = 0; offset < source.size(); offset += kPieceBytes) {
    KTVHD_RETURN_IF_ERROR(meter.AdvanceTo(offset));
    Piece piece;
    KTVHD_RETURN_IF_ERROR(pieces.Next(&piece));
    for (const Run& write : piece.writes) {
      KTVHD_RETURN_IF_ERROR(target.Write(
          write.offset, piece.bytes->data() + (write.offset - piece.offset), write.length));
      *data_bytes += write.length;
    }
    pieces.Done(&piece);
  }
  return target.Finish();
}

}  // namespace

std::string ConvertTemporaryPath(const std::string& target_path) {
  return target_path + ".converting";
}

Status ConvertDisk(Env& env, const std::string& source_path, const std::string& target_path,
                   const ConvertOptions& options, ConvertResult* result,
                   const ProgressCallback& progress) {
  *result = ConvertResult{};
  bool exists = false;
  KTVHD_RETURN_IF_ERROR(env.Exists(target_path, &exists));
  if (exists) return kFileExists;
  std::unique_ptr<Source> source;
  KTVHD_RETURN_IF_ERROR(OpenSource(env, source_path, options.source_format, options.share_source, &source, result));
  result->virtual_size = source->size();

  const std::string temporary = ConvertTemporaryPath(target_path);
  std::unique_ptr<Target> target;
  KTVHD_RETURN_IF_ERROR(CreateTarget(env, temporary, source->size(), options, &target));
  // Raw and fixed results keep holes of 64 KiB and more.
  size_t grain = 64u << 10;
  if (options.target_format == ImageFormat::kVhd && options.target_type == DiskType::kDynamic) {
    grain = options.block_size == 0 ? kDefaultBlockSize : options.block_size;
  }
  grain = std::min<size_t>(grain, kPieceBytes);
  ProgressMeter meter(progress, source->size());
  Status status = meter.Start();
  if (status == kOk) status = Copy(*source, *target, grain, meter, &result->data_bytes);
  target.reset();
  if (status == kOk) status = env.RenameNoReplace(temporary, target_path);
  if (status != kOk) {
    env.Remove(temporary);
    return status;
  }
  const size_t slash = target_path.find_last_of('/');
  KTVHD_RETURN_IF_ERROR(env.SyncFolder(slash == std::string::npos ? "."
                                       : slash == 0               ? "/"
                                                                  : target_path.substr(0, slash)));
  meter.Finish();
  return kOk;
}

}  // namespace vhd
