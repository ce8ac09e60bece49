// A bare NBD client over a Unix socket that sends whatever request it is
// told to, with any flags, whether or not the server advertised them: the
// hostile client the server must survive. Simple or structured replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nbd_test {

// Request types and flags of the NBD protocol.
enum : uint16_t {
  kNbdRead = 0,
  kNbdWrite = 1,
  kNbdFlush = 3,
  kNbdTrim = 4,
  kNbdCache = 5,
  kNbdWriteZeroes = 6,
  kNbdBlockStatus = 7,
  kNbdResize = 8,
};
enum : uint16_t {
  kNbdFlagFua = 1,
  kNbdFlagNoHole = 2,
  kNbdFlagDontFragment = 4,
  kNbdFlagRequestOne = 8,
  kNbdFlagFastZero = 16,
};
constexpr uint16_t kNbdExportFlagSendFastZero = 1u << 11;

class RawNbdClient {
 public:
  // Connects and negotiates the export (NBD_OPT_GO); with structured, also
  // structured replies and the base:allocation context first.
  RawNbdClient(const std::string& socket, const std::string& export_name, bool structured);
  ~RawNbdClient();
  RawNbdClient(const RawNbdClient&) = delete;
  RawNbdClient& operator=(const RawNbdClient&) = delete;

  // Empty once the export is being served; else what went wrong.
  const std::string& problem() const { return problem_; }
  uint64_t size() const { return size_; }
  uint16_t export_flags() const { return export_flags_; }

  // Sends one request and reads its whole reply. The NBD error of the
  // reply (0 for success), or -1 when the connection broke.
  int Request(uint16_t type, uint16_t flags, uint64_t offset, uint32_t length,
              const std::vector<uint8_t>& payload = {});
  // A read's data (when Request(kNbdRead, ...) returned 0).
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  bool Send(const void* bytes, size_t size);
  bool Receive(void* bytes, size_t size);
  // One option and its replies up to the last; false with problem_ set
  // when the server refused it or the connection broke.
  bool Option(uint32_t option, const std::vector<uint8_t>& data);

  int fd_ = -1;
  bool structured_ = false;
  std::string problem_;
  uint64_t size_ = 0;
  uint16_t export_flags_ = 0;
  uint64_t next_handle_ = 1;
  std::vector<uint8_t> data_;
};

}  // namespace nbd_test
