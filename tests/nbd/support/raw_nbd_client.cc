#include "nbd_test/raw_nbd_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace nbd_test {

namespace {

constexpr uint64_t kOptionMagic = 0x49484156454F5054ull;  // "IHAVEOPT"
constexpr uint64_t kOptionReplyMagic = 0x3e889045565a9ull;
constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;
constexpr uint32_t kStructuredReplyMagic = 0x668e33ef;
constexpr uint32_t kClientFixedNewstyle = 1, kClientNoZeroes = 2;
constexpr uint32_t kOptGo = 7, kOptStructuredReply = 8, kOptSetMetaContext = 10;
constexpr uint32_t kRepAck = 1, kRepInfo = 3, kRepErrorBit = 1u << 31;
constexpr uint16_t kInfoExport = 0;
constexpr uint16_t kChunkDone = 1;
constexpr uint16_t kChunkOffsetData = 1, kChunkOffsetHole = 2, kChunkErrorBit = 1u << 15;

// Appends value big-endian in `bytes` bytes. Built in one array and inserted
// at once: GCC 12's optimizer misreads a push_back loop into a fresh vector
// as an overflow (-Wstringop-overflow) in the Release build.
void Put(std::vector<uint8_t>* out, uint64_t value, int bytes) {
  uint8_t encoded[8];
  for (int i = 0; i < bytes; ++i) encoded[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  out->insert(out->end(), encoded, encoded + bytes);
}

uint64_t Get(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | in[i];
  return value;
}

std::vector<uint8_t> NameField(const std::string& name) {
  std::vector<uint8_t> field;
  Put(&field, name.size(), 4);
  field.insert(field.end(), name.begin(), name.end());
  return field;
}

}  // namespace

RawNbdClient::RawNbdClient(const std::string& socket_path, const std::string& export_name,
                           bool structured)
    : structured_(structured) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    problem_ = "cannot connect to " + socket_path + ": " + std::strerror(errno);
    return;
  }
  uint8_t greeting[18];
  if (!Receive(greeting, sizeof(greeting)) || std::memcmp(greeting, "NBDMAGIC", 8) != 0 ||
      Get(greeting + 8, 8) != kOptionMagic) {
    problem_ = "no newstyle greeting";
    return;
  }
  std::vector<uint8_t> client_flags;
  Put(&client_flags, kClientFixedNewstyle | kClientNoZeroes, 4);
  if (!Send(client_flags.data(), client_flags.size())) return;
  if (structured) {
    if (!Option(kOptStructuredReply, {})) return;
    const std::string context = "base:allocation";
    std::vector<uint8_t> query = NameField(export_name);
    Put(&query, 1, 4);
    std::vector<uint8_t> name = NameField(context);
    query.insert(query.end(), name.begin(), name.end());
    if (!Option(kOptSetMetaContext, query)) return;
  }
  std::vector<uint8_t> go = NameField(export_name);
  Put(&go, 0, 2);  // no information requests: the export's own comes anyway
  Option(kOptGo, go);
}

RawNbdClient::~RawNbdClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawNbdClient::Send(const void* bytes, size_t size) {
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  while (size > 0) {
    ssize_t sent = send(fd_, at, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (problem_.empty()) problem_ = "the connection broke while sending";
      return false;
    }
    at += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool RawNbdClient::Receive(void* bytes, size_t size) {
  uint8_t* at = static_cast<uint8_t*>(bytes);
  while (size > 0) {
    ssize_t got = recv(fd_, at, size, 0);
    if (got <= 0) {
      if (problem_.empty()) problem_ = "the connection broke while receiving";
      return false;
    }
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool RawNbdClient::Option(uint32_t option, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> message;
  Put(&message, kOptionMagic, 8);
  Put(&message, option, 4);
  Put(&message, data.size(), 4);
  message.insert(message.end(), data.begin(), data.end());
  if (!Send(message.data(), message.size())) return false;
  for (;;) {
    uint8_t header[20];
    if (!Receive(header, sizeof(header))) return false;
    const uint32_t type = static_cast<uint32_t>(Get(header + 12, 4));
    std::vector<uint8_t> reply(Get(header + 16, 4));
    if (Get(header, 8) != kOptionReplyMagic || !Receive(reply.data(), reply.size())) {
      problem_ = "a malformed option reply";
      return false;
    }
    if ((type & kRepErrorBit) != 0) {
      problem_ = "option " + std::to_string(option) + " refused";
      return false;
    }
    if (type == kRepInfo && reply.size() >= 12 && Get(reply.data(), 2) == kInfoExport) {
      size_ = Get(reply.data() + 2, 8);
      export_flags_ = static_cast<uint16_t>(Get(reply.data() + 10, 2));
    }
    if (type == kRepAck) return true;
  }
}

int RawNbdClient::Request(uint16_t type, uint16_t flags, uint64_t offset, uint32_t length,
                          const std::vector<uint8_t>& payload) {
  if (!problem_.empty()) return -1;
  const uint64_t handle = next_handle_++;
  std::vector<uint8_t> request;
  Put(&request, kRequestMagic, 4);
  Put(&request, flags, 2);
  Put(&request, type, 2);
  Put(&request, handle, 8);
  Put(&request, offset, 8);
  Put(&request, length, 4);
  request.insert(request.end(), payload.begin(), payload.end());
  if (!Send(request.data(), request.size())) return -1;
  data_.clear();
  int error = 0;
  for (;;) {
    uint8_t magic[4];
    if (!Receive(magic, sizeof(magic))) return -1;
    if (Get(magic, 4) == kSimpleReplyMagic) {
      uint8_t rest[12];
      if (!Receive(rest, sizeof(rest))) return -1;
      error = static_cast<int>(Get(rest, 4));
      if (type == kNbdRead && error == 0) {
        data_.resize(length);
        if (!Receive(data_.data(), length)) return -1;
      }
      return error;
    }
    if (Get(magic, 4) != kStructuredReplyMagic) {
      problem_ = "a malformed reply";
      return -1;
    }
    uint8_t rest[16];
    if (!Receive(rest, sizeof(rest))) return -1;
    const uint16_t chunk_flags = static_cast<uint16_t>(Get(rest, 2));
    const uint16_t chunk_type = static_cast<uint16_t>(Get(rest + 2, 2));
    std::vector<uint8_t> chunk(Get(rest + 12, 4));
    if (!Receive(chunk.data(), chunk.size())) return -1;
    if ((chunk_type & kChunkErrorBit) != 0 && chunk.size() >= 4) {
      error = static_cast<int>(Get(chunk.data(), 4));
    } else if (type == kNbdRead && chunk.size() >= 8 &&
               (chunk_type == kChunkOffsetData || chunk_type == kChunkOffsetHole)) {
      const uint64_t at = Get(chunk.data(), 8) - offset;
      const uint64_t size =
          chunk_type == kChunkOffsetData ? chunk.size() - 8 : Get(chunk.data() + 8, 4);
      if (data_.size() < at + size) data_.resize(at + size);
      if (chunk_type == kChunkOffsetData) {
        std::memcpy(data_.data() + at, chunk.data() + 8, size);
      } else {
        std::memset(data_.data() + at, 0, size);
      }
    }
    if ((chunk_flags & kChunkDone) != 0) return error;
  }
}

}  // namespace nbd_test
