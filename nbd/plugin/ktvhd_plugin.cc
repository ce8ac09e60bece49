// nbdkit-ktvhd-plugin.so: serves a VHD disk or chain over NBD through
// nbdkit (plugin API version 2).
//
//   nbdkit ktvhd disk=PATH [readonly=true] [children=DIR | export=NAME]
//
// Without children every connection shares one open chain: reads go
// through it, writes go to its top level; with export=NAME a client must ask
// for the export NAME (any other name is refused). With children=DIR the disk is a
// read-only base and each export name NAME gets its own differencing child
// DIR/NAME.vhd over it.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/chain_host.h"
#include "control/locations.h"
#include "control/server.h"
#include "nbd/child_folder.h"
#include "nbd/status_errors.h"
#include "served_disk/chain_disk.h"
#include "vhd_env/default_env.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using served_disk::ChainDisk;

constexpr uint32_t kPreferredRequest = 4096;
constexpr uint32_t kMaximumRequest = 2u << 20;
// How long a connection waits for another one's child to be closed: 2 s.
constexpr int kBusyRetries = 40;
constexpr unsigned kBusyRetryNanoseconds = 50 * 1000 * 1000;

struct Settings {
  std::string disk;
  std::string children;
  std::string export_name;  // empty: the default export, whatever name a client asks for
  bool read_only = false;
};

Settings settings;
// One of the two, opened in get_ready and kept until cleanup.
std::unique_ptr<ChainDisk> shared_disk;
std::unique_ptr<nbd::ChildFolder> child_folder;
// Over shared_disk's chain, from after_fork to cleanup.
std::unique_ptr<control::ChainHost> control_host;
std::unique_ptr<control::Server> control_server;

// A connection: the shared disk, or its own child.
struct Connection {
  ChainDisk* disk = nullptr;
  std::unique_ptr<ChainDisk> own_child;
  std::string name;
};

Connection* AsConnection(void* handle) { return static_cast<Connection*>(handle); }

// Reports a failed request to the log and as the request's NBD error.
int Fail(const char* what, uint64_t offset, uint64_t length, vhd::Status status) {
  const int err = nbd::ErrnoFromStatus(status);
  nbdkit_error("%s of %llu bytes at %llu: %s", what, static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(offset), nbd::DescribeStatus(status).c_str());
  nbdkit_set_error(err);
  return -1;
}

// Takes a path given on the command line as an absolute real path (nbdkit
// changes folder before serving).
bool RealPathSetting(const char* key, std::string* value) {
  if (value->empty()) return true;
  char* real = nbdkit_realpath(value->c_str());
  if (real == nullptr) {
    nbdkit_error("%s=%s: no such file or folder", key, value->c_str());
    return false;
  }
  *value = real;
  std::free(real);
  return true;
}

int Config(const char* key, const char* value) {
  if (std::strcmp(key, "disk") == 0) {
    if (!settings.disk.empty()) {
      nbdkit_error("disk given twice");
      return -1;
    }
    settings.disk = value;
    return 0;
  }
  if (std::strcmp(key, "children") == 0) {
    settings.children = value;
    return 0;
  }
  if (std::strcmp(key, "export") == 0) {
    if (*value == '\0') {
      nbdkit_error("export= needs a name");
      return -1;
    }
    settings.export_name = value;
    return 0;
  }
  if (std::strcmp(key, "readonly") == 0) {
    const int flag = nbdkit_parse_bool(value);
    if (flag < 0) return -1;
    settings.read_only = flag != 0;
    return 0;
  }
  nbdkit_error("unknown parameter '%s' (the parameters are disk, readonly, children and export)",
               key);
  return -1;
}

int ConfigComplete() {
  if (settings.disk.empty()) {
    nbdkit_error("the disk parameter is required: disk=PATH");
    return -1;
  }
  if (!settings.export_name.empty() && !settings.children.empty()) {
    nbdkit_error(
        "export and children exclude each other: with children the export name names a child");
    return -1;
  }
  if (!RealPathSetting("disk", &settings.disk)) return -1;
  if (!RealPathSetting("children", &settings.children)) return -1;
  return 0;
}

// Opens the disk before nbdkit forks, so a refusal (a damaged disk, a
// writer elsewhere) stops the server with a message. The image locks are
// open-file-description locks and survive the fork.
int GetReady() {
  vhd::Status status;
  if (!settings.children.empty()) {
    status = nbd::ChildFolder::Open(vhd_env::DefaultEnv(), settings.disk, settings.children,
                                    &child_folder);
  } else {
    status = ChainDisk::Open(vhd_env::DefaultEnv(), settings.disk, !settings.read_only,
                             served_disk::kNbdClient, &shared_disk);
  }
  if (status != vhd::kOk) {
    nbdkit_error("%s: %s", settings.disk.c_str(), nbd::DescribeStatus(status).c_str());
    return -1;
  }
  return 0;
}

// The control channel (control/): status, and merging a level below the
// top while the disk is served, asked by "ktvhd merge". Threads do not
// survive nbdkit's fork, so it starts after it. Without it the disk is
// served all the same.
int AfterFork() {
  if (!shared_disk) return 0;  // each child export is a chain of its own
  const std::string folder = control::ServingFolder();
  if (control::EnsurePrivateFolder(folder) != vhd::kOk) {
    nbdkit_error(
        "control channel: %s is not a folder of this user's alone; a merge of the "
        "disk's levels while it is served cannot be asked for",
        folder.c_str());
    return 0;
  }
  control::RemoveEndedServersSockets(folder);
  control_host = std::make_unique<control::ChainHost>(shared_disk->chain(), nullptr);
  if (settings.read_only) {
    control_host->Refuse(vhd::kAccessDenied,
                         "the disk is served read-only: serve it for writing to merge its "
                         "levels while served, or merge it when it is not in use");
  }
  std::string error;
  if (control::Server::Start(control::ServingSocketPath(folder, getpid()), control_host.get(),
                             &control_server, &error) != vhd::kOk) {
    nbdkit_error("control channel: %s", error.c_str());
  }
  return 0;
}

void Cleanup() {
  // A merge running on the chain stops at its next step first.
  control_server.reset();
  control_host.reset();
  if (shared_disk) {
    vhd::Status status = shared_disk->Close();
    if (status != vhd::kOk) {
      nbdkit_error("closing %s: %s", settings.disk.c_str(), nbd::DescribeStatus(status).c_str());
    }
  }
  shared_disk.reset();
  child_folder.reset();
}

int ListExports(int /*readonly*/, int /*is_tls*/, nbdkit_exports* exports) {
  if (!child_folder) {
    if (settings.export_name.empty()) return nbdkit_use_default_export(exports);
    return nbdkit_add_export(exports, settings.export_name.c_str(), nullptr);
  }
  std::vector<std::string> names;
  vhd::Status status = child_folder->List(&names);
  if (status != vhd::kOk) {
    nbdkit_error("listing %s: %s", child_folder->folder().c_str(),
                 nbd::DescribeStatus(status).c_str());
    return -1;
  }
  for (const std::string& name : names) {
    if (nbdkit_add_export(exports, name.c_str(), nullptr) != 0) return -1;
  }
  return 0;
}

void* Open(int readonly) {
  auto connection = std::make_unique<Connection>();
  if (!child_folder) {
    const char* export_name = nbdkit_export_name();
    if (!settings.export_name.empty() &&
        (export_name == nullptr || settings.export_name != export_name)) {
      nbdkit_error("export '%s' refused: this server serves only the export '%s'",
                   export_name != nullptr ? export_name : "", settings.export_name.c_str());
      return nullptr;
    }
    connection->disk = shared_disk.get();
    return connection.release();
  }
  const char* export_name = nbdkit_export_name();
  connection->name = export_name != nullptr ? export_name : "";
  const std::string problem = nbd::ExportNameProblem(connection->name);
  if (!problem.empty()) {
    nbdkit_error("export '%s' refused: %s", connection->name.c_str(), problem.c_str());
    return nullptr;
  }
  const bool writable = !readonly && !settings.read_only;
  vhd::Status status = child_folder->OpenChild(connection->name, writable, &connection->own_child);
  // A client that reconnects at once may find its previous connection not
  // yet closed on this side; give that close a moment before refusing.
  for (int wait = 0; status == vhd::kSharingViolation && wait < kBusyRetries; ++wait) {
    if (nbdkit_nanosleep(0, kBusyRetryNanoseconds) != 0) break;
    status = child_folder->OpenChild(connection->name, writable, &connection->own_child);
  }
  if (status != vhd::kOk) {
    const char* why = status == vhd::kSharingViolation
                          ? "another connection is using this child for writing"
                          : nullptr;
    nbdkit_error("export '%s' refused: %s", connection->name.c_str(),
                 why != nullptr ? why : nbd::DescribeStatus(status).c_str());
    return nullptr;
  }
  connection->disk = connection->own_child.get();
  return connection.release();
}

void Close(void* handle) {
  std::unique_ptr<Connection> connection(AsConnection(handle));
  if (!connection->own_child) return;
  vhd::Status status = connection->own_child->Close();
  if (status != vhd::kOk) {
    nbdkit_error("closing child '%s': %s", connection->name.c_str(),
                 nbd::DescribeStatus(status).c_str());
  }
}

int64_t GetSize(void* handle) { return static_cast<int64_t>(AsConnection(handle)->disk->size()); }

int CanWrite(void* handle) { return AsConnection(handle)->disk->writable() ? 1 : 0; }

int CanFlush(void*) { return 1; }

int CanTrimOrZero(void* handle) { return CanWrite(handle); }

// Fast zero is advertised, and each fast request fails at once with ENOTSUP
// (the client then zeroes the slow way): nbdkit 1.32 hands a client's
// fast-zero flag on even when the plugin answered 0 here, and then stops
// the whole server on an assertion, dropping every connection.
int CanFastZero(void*) { return 1; }

int CanFua(void*) { return NBDKIT_FUA_NATIVE; }

int CanExtents(void*) { return 1; }

int CanCache(void*) { return NBDKIT_CACHE_NONE; }

// A flush on one connection must make every connection's writes durable.
// That holds when they all share one chain, or when nobody writes; a child
// of its own is private to its connection.
int CanMultiConn(void* handle) {
  return shared_disk != nullptr || !AsConnection(handle)->disk->writable() ? 1 : 0;
}

int BlockSize(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  *minimum = served_disk::kNbdClient.request_alignment;
  *preferred = kPreferredRequest;
  *maximum = kMaximumRequest;
  return 0;
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t /*flags*/) {
  vhd::Status status = AsConnection(handle)->disk->Read(offset, buffer, count);
  return status == vhd::kOk ? 0 : Fail("read", offset, count, status);
}

int Pwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
  vhd::Status status =
      AsConnection(handle)->disk->Write(offset, buffer, count, (flags & NBDKIT_FLAG_FUA) != 0);
  return status == vhd::kOk ? 0 : Fail("write", offset, count, status);
}

int Flush(void* handle, uint32_t /*flags*/) {
  vhd::Status status = AsConnection(handle)->disk->Flush();
  return status == vhd::kOk ? 0 : Fail("flush", 0, 0, status);
}

int Zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
  if ((flags & NBDKIT_FLAG_FAST_ZERO) != 0) {
    nbdkit_set_error(ENOTSUP);
    return -1;
  }
  vhd::Status status =
      AsConnection(handle)->disk->Zero(offset, count, (flags & NBDKIT_FLAG_FUA) != 0);
  return status == vhd::kOk ? 0 : Fail("zero", offset, count, status);
}

// Trimmed ranges read back as zeros too: a trim never releases anything a
// parent could show through (served_disk::Disk::Trim).
int Trim(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
  vhd::Status status =
      AsConnection(handle)->disk->Trim(offset, count, (flags & NBDKIT_FLAG_FUA) != 0);
  return status == vhd::kOk ? 0 : Fail("trim", offset, count, status);
}

int Extents(void* handle, uint32_t count, uint64_t offset, uint32_t flags,
            nbdkit_extents* extents) {
  std::vector<served_disk::MappedRange> ranges;
  vhd::Status status =
      AsConnection(handle)->disk->Map(offset, count, (flags & NBDKIT_FLAG_REQ_ONE) != 0, &ranges);
  if (status != vhd::kOk) return Fail("block status", offset, count, status);
  for (const served_disk::MappedRange& range : ranges) {
    const uint32_t type = range.stored ? 0 : NBDKIT_EXTENT_HOLE | NBDKIT_EXTENT_ZERO;
    if (nbdkit_add_extent(extents, range.offset, range.length, type) != 0) return -1;
  }
  return 0;
}

nbdkit_plugin MakePlugin() {
  nbdkit_plugin plugin = nbdkit_plugin();
  plugin.name = "ktvhd";
  plugin.longname = "KTVHD VHD disk plugin";
  plugin.version = KTVHD_PLUGIN_VERSION;
  plugin.description =
      "Serves a VHD disk or differencing chain, optionally with a differencing child per export "
      "name.";
  plugin.config = Config;
  plugin.config_complete = ConfigComplete;
  plugin.config_help =
      "disk=PATH        (required) the VHD to serve; a differencing disk brings its parents\n"
      "readonly=true    serve without writing\n"
      "children=DIR     the disk is a read-only base; export NAME is the child DIR/NAME.vhd\n"
      "export=NAME      without children: the one export name clients must ask for";
  plugin.magic_config_key = "disk";
  plugin.get_ready = GetReady;
  plugin.after_fork = AfterFork;
  plugin.cleanup = Cleanup;
  plugin.list_exports = ListExports;
  plugin.open = Open;
  plugin.close = Close;
  plugin.get_size = GetSize;
  plugin.can_write = CanWrite;
  plugin.can_flush = CanFlush;
  plugin.can_trim = CanTrimOrZero;
  plugin.can_zero = CanTrimOrZero;
  plugin.can_fast_zero = CanFastZero;
  plugin.can_fua = CanFua;
  plugin.can_extents = CanExtents;
  plugin.can_cache = CanCache;
  plugin.can_multi_conn = CanMultiConn;
  plugin.block_size = BlockSize;
  plugin.pread = Pread;
  plugin.pwrite = Pwrite;
  plugin.flush = Flush;
  plugin.trim = Trim;
  plugin.zero = Zero;
  plugin.extents = Extents;
  return plugin;
}

nbdkit_plugin plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
