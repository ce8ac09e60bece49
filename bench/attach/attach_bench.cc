// Throughput of an attached VHD, as ratios against baselines measured in the
// same run: sequential 1 MiB direct reads and writes at queue depth 1 and
// 16 through our device, through a loop device on a plain raw file of the
// same size on the same file system (the limit), and through a loop device
// on qemu-storage-daemon's FUSE export of a copy of the same image (the
// peer); plus the time attach and detach take. Then 4 KiB random reads,
// writes and 70/30 mixes at depth 1 and 32 with 1 and 4 jobs, in IOPS,
// against a buffered and a direct-I/O loop device on the raw file and the
// peer, and random reads through a read-only attachment of a copy of the
// image against the read-write one. Every round runs each side in turn, so
// a busy neighbour hurts all of them alike; the machine's load is printed
// beside the figures, and each ratio is the median of the ratios within a
// round.
//
//   attach_bench [--dir DIR] [--size-mib N] [--runs N] [--threads N]
//                [--max-request-kib N] [--rows all|sequential|random]
//                [--random-seconds N] [--baseline-server PATH]
//
// DIR defaults to /dev/shm: on memory the comparison measures the software
// path alone (a virtual disk's throughput swings too much between runs).
// --threads and --max-request-kib tune our server (then it is attached
// through the attachment client directly, not through the service calls).
// --baseline-server names another build's ktvhd-attachd (an older one, say):
// copies of the image attached through it, read-write and read-only, run as
// "before" beside ours in every round, so a change is measured against what
// it replaces under the same load.
// Ours serves through /dev/fuse, its default; "ring" is our server asked to
// take the kernel's FUSE ring where the kernel has it (the run allows it, as
// the tests do). The first lines say which way each served.
// Needs root, loop devices, FUSE and fio; qemu-storage-daemon is optional.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attach/attach_client.h"
#include "attach/attachment_record.h"
#include "attach/loop_device.h"
#include "base/utf.h"
#include "ktvhd_test/fuse_ring.h"
#include "ktvhd_bench/load_average.h"
#include "ktvhd_platform.h"

extern char** environ;

namespace {

struct Options {
  std::string dir = "/dev/shm";
  uint64_t size_mib = 1024;
  int runs = 3;
  unsigned threads = 0;
  unsigned max_request_kib = 0;
  std::string rows = "all";
  int random_seconds = 5;
  std::string baseline_server;
};

int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid;
  int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  if (output != nullptr) *output = text;
  if (err != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const std::string& name) { return RunTool({"sh", "-c", "command -v " + name}) == 0; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::u16string Wide(const std::string& s) {
  std::u16string w;
  base::Utf8ToUtf16(s, &w);
  return w;
}

VIRTUAL_STORAGE_TYPE VhdType() {
  VIRTUAL_STORAGE_TYPE type;
  type.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
  type.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT;
  return type;
}

DWORD OpenDisk(const std::string& path, DWORD mask, HANDLE* handle) {
  VIRTUAL_STORAGE_TYPE type = VhdType();
  OPEN_VIRTUAL_DISK_PARAMETERS parameters = {};
  parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  parameters.Version1.RWDepth = 1;
  const std::u16string wide = Wide(path);
  return OpenVirtualDisk(&type, wide.c_str(), static_cast<VIRTUAL_DISK_ACCESS_MASK>(mask),
                         OPEN_VIRTUAL_DISK_FLAG_NONE, &parameters, handle);
}

// What KTVHD_Attach and KTVHD_Detach do, timed.
DWORD AttachPermanently(const std::string& path) {
  HANDLE handle;
  DWORD code = OpenDisk(path, 0x00060000, &handle);
  if (code != ERROR_SUCCESS) return code;
  code = AttachVirtualDisk(handle, nullptr, ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME, 0, nullptr,
                           nullptr);
  CloseHandle(handle);
  return code;
}

DWORD AttachReadOnly(const std::string& path) {
  HANDLE handle;
  DWORD code = OpenDisk(path, 0x00050000, &handle);  // ATTACH_RO | DETACH
  if (code != ERROR_SUCCESS) return code;
  const auto flags = static_cast<ATTACH_VIRTUAL_DISK_FLAG>(
      ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME | ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY);
  code = AttachVirtualDisk(handle, nullptr, flags, 0, nullptr, nullptr);
  CloseHandle(handle);
  return code;
}

DWORD Detach(const std::string& path) {
  HANDLE handle;
  DWORD code = OpenDisk(path, 0x00040000, &handle);
  if (code != ERROR_SUCCESS) return code;
  code = DetachVirtualDisk(handle, DETACH_VIRTUAL_DISK_FLAG_NONE, 0);
  CloseHandle(handle);
  return code;
}

std::string PhysicalPath(const std::string& path) {
  HANDLE handle;
  if (OpenDisk(path, 0x00080000, &handle) != ERROR_SUCCESS) return "";
  WCHAR buffer[260] = {};
  ULONG size = sizeof(buffer);
  DWORD code = GetVirtualDiskPhysicalPath(handle, &size, buffer);
  CloseHandle(handle);
  std::string out;
  if (code == ERROR_SUCCESS) base::Utf16ToUtf8(buffer, &out);
  return out;
}

// An attachment through the attachment client directly: the server at
// server_path with its threads and request size (0: its defaults), on the
// FUSE ring where allowed or on /dev/fuse alone.
DWORD AttachThroughClient(const std::string& path, const std::string& server_path, bool read_only,
                          unsigned threads, unsigned max_request_kib, std::string* device,
                          bool fuse_ring = false) {
  int fd = open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return ERROR_FILE_NOT_FOUND;
  attach::AttachRequest request;
  request.level_paths = {path};
  request.level_fds = {fd};
  request.read_only = read_only;
  request.permanent = true;
  request.server_path = server_path;
  request.threads = threads;
  request.max_request_kib = max_request_kib;
  request.fuse_ring = fuse_ring;
  std::unique_ptr<attach::AttachmentLease> lease;
  DWORD code = attach::Attach(request, device, &lease);
  close(fd);
  return code;
}

// MiB/s of one fio job.
double Fio(const std::string& device, bool write, int depth, uint64_t size_mib) {
  std::string out;
  // Writes end with a flush: a server that writes the image through the
  // page cache is timed until the data is on the file system's disk.
  int status =
      RunTool({"fio", "--name=bench", "--filename=" + device, write ? "--rw=write" : "--rw=read",
               "--bs=1M", "--iodepth=" + std::to_string(depth), "--ioengine=libaio", "--direct=1",
               "--size=" + std::to_string(size_mib) + "M",
               write ? "--end_fsync=1" : "--end_fsync=0", "--minimal"},
              &out);
  if (status != 0) {
    fprintf(stderr, "fio on %s failed: %s\n", device.c_str(), out.c_str());
    return 0;
  }
  std::vector<std::string> fields;
  std::stringstream in(out.substr(out.rfind("3;fio")));
  std::string field;
  while (std::getline(in, field, ';')) fields.push_back(field);
  if (fields.size() < 48) return 0;
  return atof(fields[write ? 47 : 6].c_str()) / 1024.0;
}

struct RandomRow {
  const char* name;
  const char* rw;
  int depth;
  int jobs;
};

// Total IOPS (reads and writes) of a time-based 4 KiB random fio run.
double FioRandom(const std::string& device, const RandomRow& row, int seconds) {
  std::string out;
  int status =
      RunTool({"fio", "--name=bench", "--filename=" + device, std::string("--rw=") + row.rw,
               "--rwmixread=70", "--bs=4k", "--iodepth=" + std::to_string(row.depth),
               "--numjobs=" + std::to_string(row.jobs), "--group_reporting", "--ioengine=libaio",
               "--direct=1", "--time_based", "--runtime=" + std::to_string(seconds),
               "--randrepeat=0", "--minimal"},
              &out);
  if (status != 0) {
    fprintf(stderr, "fio on %s failed: %s\n", device.c_str(), out.c_str());
    return 0;
  }
  std::vector<std::string> fields;
  std::stringstream in(out.substr(out.rfind("3;fio")));
  std::string field;
  while (std::getline(in, field, ';')) fields.push_back(field);
  if (fields.size() < 49) return 0;
  return atof(fields[7].c_str()) + atof(fields[48].c_str());
}

// Which way the server of the attached image at path serves, seen from
// outside: one io_uring per ring queue, or none.
std::string Transport(const std::string& path) {
  attach::AttachmentRecord record;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 ||
      attach::FindAttachment(st.st_dev, st.st_ino, &record) != ERROR_SUCCESS) {
    return "(not attached)";
  }
  int rings = -1;
  // The queues' threads make their rings after the server reported ready.
  for (int i = 0; i < 100 && rings != ktvhd_test::FuseRingQueues(); ++i) {
    rings = ktvhd_test::IoUringInstances(static_cast<pid_t>(record.server_pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rings == ktvhd_test::FuseRingQueues())
    return "on the FUSE ring (" + std::to_string(rings) + " queues)";
  return "on /dev/fuse";
}

void DropCaches() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t ignored = write(fd, "3", 1);
    (void)ignored;
    close(fd);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of the ratios within each round (sample i of both ran in
// round i): steadier than a ratio of medians when the load swings between
// rounds. 0 when either side is missing.
double MedianRatio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    if (theirs[i] > 0) ratios.push_back(ours[i] / theirs[i]);
  }
  return Median(ratios);
}

// qemu-storage-daemon exporting the image through FUSE on a file.
class PeerExport {
 public:
  bool Start(const std::string& image, const std::string& mountpoint) {
    mountpoint_ = mountpoint;
    close(open(mountpoint.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    std::vector<std::string> argv = {
        "qemu-storage-daemon",
        "--blockdev",
        "driver=file,filename=" + image + ",node-name=file0,aio=threads,cache.direct=off",
        "--blockdev",
        "driver=vpc,file=file0,node-name=disk0",
        "--export",
        "type=fuse,id=exp0,node-name=disk0,mountpoint=" + mountpoint + ",writable=on"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    // Mounted once the file is on another device than its folder (binding
    // the loop before that would bind the empty file underneath).
    struct stat folder;
    if (stat(mountpoint.substr(0, mountpoint.rfind('/')).c_str(), &folder) != 0) return false;
    for (int i = 0; i < 500; ++i) {
      struct stat now;
      if (stat(mountpoint.c_str(), &now) == 0 && now.st_dev != folder.st_dev && now.st_size > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~PeerExport() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (!mountpoint_.empty()) unlink(mountpoint_.c_str());
    mountpoint_.clear();
  }

 private:
  pid_t pid_ = 0;
  std::string mountpoint_;
};

std::string LoopOn(const std::string& file, bool direct = true) {
  std::string out;
  if (RunTool({"losetup", direct ? "--direct-io=on" : "--direct-io=off", "--find", "--show", file},
              &out) != 0) {
    return "";
  }
  return Trim(out);
}

// losetup -d can fail while the kernel still holds the device from the last
// job; this waits for the device to be free.
void LoopOff(const std::string& device) {
  int index = 0;
  if (!device.empty() && attach::ParseLoopDevicePath(device, &index)) {
    DWORD code = attach::UnbindLoopDevice(index, false, std::chrono::seconds(10));
    if (code != ERROR_SUCCESS) fprintf(stderr, "unbinding %s: error %u\n", device.c_str(), code);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir")
      options.dir = argv[i + 1];
    else if (flag == "--size-mib")
      options.size_mib = strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--runs")
      options.runs = atoi(argv[i + 1]);
    else if (flag == "--threads")
      options.threads = static_cast<unsigned>(atoi(argv[i + 1]));
    else if (flag == "--max-request-kib")
      options.max_request_kib = static_cast<unsigned>(atoi(argv[i + 1]));
    else if (flag == "--rows")
      options.rows = argv[i + 1];
    else if (flag == "--random-seconds")
      options.random_seconds = atoi(argv[i + 1]);
    else if (flag == "--baseline-server")
      options.baseline_server = argv[i + 1];
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
      access("/dev/loop-control", W_OK) != 0) {
    printf("skipped: needs root, /dev/fuse and loop devices\n");
    return 0;
  }
  if (!HaveTool("fio") || !HaveTool("losetup")) {
    printf("skipped: needs fio and losetup\n");
    return 0;
  }
  // Our server takes the kernel's FUSE ring where the kernel allows it: for
  // this run it does, and afterwards the parameter is put back (servers
  // already on the ring keep it).
  ktvhd_test::AllowFuseRingUntilExit();
  const bool have_peer = HaveTool("qemu-storage-daemon");
  const std::string load_at_start = ktvhd_bench::LoadAverage();
  char folder_template[4096];
  snprintf(folder_template, sizeof(folder_template), "%s/ktvhd-bench-XXXXXX", options.dir.c_str());
  if (mkdtemp(folder_template) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string folder = folder_template;
  const std::string vhd = folder + "/disk.vhd";
  const std::string raw = folder + "/plain.img";
  const std::string peer_vhd = folder + "/peer.vhd";
  const std::string read_only_vhd = folder + "/read-only.vhd";
  const std::string before_vhd = folder + "/before.vhd";
  const std::string ring_vhd = folder + "/ring.vhd";
  const std::string before_read_only_vhd = folder + "/before-read-only.vhd";
  const bool have_before = !options.baseline_server.empty();
  const uint64_t size = options.size_mib << 20;
  int exit_code = 0;

  // The image, filled through our own device (every block allocated), and
  // a copy for the peer.
  {
    VIRTUAL_STORAGE_TYPE type = VhdType();
    CREATE_VIRTUAL_DISK_PARAMETERS parameters = {};
    parameters.Version = CREATE_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.MaximumSize = size;
    parameters.Version1.SectorSizeInBytes = 512;
    HANDLE handle;
    const std::u16string wide = Wide(vhd);
    DWORD code = CreateVirtualDisk(&type, wide.c_str(), VIRTUAL_DISK_ACCESS_ALL, nullptr,
                                   CREATE_VIRTUAL_DISK_FLAG_NONE, 0, &parameters, nullptr, &handle);
    if (code != ERROR_SUCCESS) {
      fprintf(stderr, "CreateVirtualDisk: %u\n", code);
      return 1;
    }
    CloseHandle(handle);
  }
  std::string ours;
  DWORD code = AttachPermanently(vhd);
  if (code == ERROR_SUCCESS) ours = PhysicalPath(vhd);
  if (ours.empty()) {
    fprintf(stderr, "attach failed: %u\n", code);
    RunTool({"rm", "-rf", folder});
    return 1;
  }
  const double first_write = Fio(ours, true, 16, options.size_mib);
  Detach(vhd);
  if (have_peer) RunTool({"cp", "--sparse=always", vhd, peer_vhd});
  const bool random_rows = options.rows != "sequential";
  const bool sequential_rows = options.rows != "random";
  if (random_rows) RunTool({"cp", "--sparse=always", vhd, read_only_vhd});
  if (have_before) RunTool({"cp", "--sparse=always", vhd, before_vhd});
  // Ours again, asked to take the FUSE ring, where the kernel has one.
  const bool have_ring = ktvhd_test::KernelHasFuseRing();
  if (have_ring) RunTool({"cp", "--sparse=always", vhd, ring_vhd});
  if (have_before && random_rows) RunTool({"cp", "--sparse=always", vhd, before_read_only_vhd});
  RunTool({"fallocate", "-l", std::to_string(size), raw});
  RunTool({"dd", "if=" + vhd, "of=" + raw, "bs=1M", "count=" + std::to_string(options.size_mib),
           "conv=notrunc"});

  // Attach and detach times (the disk is full: the server has its whole
  // block table to read).
  std::vector<double> attach_s, detach_s;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    code = AttachPermanently(vhd);
    auto t1 = std::chrono::steady_clock::now();
    if (code != ERROR_SUCCESS) {
      fprintf(stderr, "attach failed: %u\n", code);
      exit_code = 1;
      break;
    }
    code = Detach(vhd);
    auto t2 = std::chrono::steady_clock::now();
    if (code != ERROR_SUCCESS) {
      fprintf(stderr, "detach failed: %u\n", code);
      exit_code = 1;
      break;
    }
    attach_s.push_back(std::chrono::duration<double>(t1 - t0).count());
    detach_s.push_back(std::chrono::duration<double>(t2 - t1).count());
  }

  if (options.threads != 0 || options.max_request_kib != 0) {
    code = AttachThroughClient(vhd, KTVHD_ATTACH_BENCH_SERVER, false, options.threads,
                               options.max_request_kib, &ours);
  } else {
    code = AttachPermanently(vhd);
    ours = PhysicalPath(vhd);
  }
  const std::string ours_transport = Transport(vhd);
  const std::string plain = LoopOn(raw);
  const std::string buffered = random_rows ? LoopOn(raw, false) : "";
  std::string read_only;
  if (random_rows && AttachReadOnly(read_only_vhd) == ERROR_SUCCESS)
    read_only = PhysicalPath(read_only_vhd);
  std::string before, before_read_only;
  if (have_before && AttachThroughClient(before_vhd, options.baseline_server, false, 0, 0,
                                         &before) != ERROR_SUCCESS) {
    fprintf(stderr, "attaching through %s failed\n", options.baseline_server.c_str());
    before.clear();
  }
  if (have_before && random_rows &&
      AttachThroughClient(before_read_only_vhd, options.baseline_server, true, 0, 0,
                          &before_read_only) != ERROR_SUCCESS) {
    before_read_only.clear();
  }
  std::string ring;
  if (have_ring && AttachThroughClient(ring_vhd, KTVHD_ATTACH_BENCH_SERVER, false, options.threads,
                                       options.max_request_kib, &ring, true) != ERROR_SUCCESS) {
    fprintf(stderr, "attaching with the FUSE ring allowed failed\n");
    ring.clear();
  }
  const std::string ring_transport = ring.empty() ? "" : Transport(ring_vhd);
  PeerExport peer_export;
  std::string peer;
  if (have_peer && peer_export.Start(peer_vhd, folder + "/peer.disk"))
    peer = LoopOn(folder + "/peer.disk");

  struct Test {
    const char* name;
    bool write;
    int depth;
  } tests[] = {{"write QD1", true, 1},
               {"read QD1", false, 1},
               {"write QD16", true, 16},
               {"read QD16", false, 16}};
  std::map<std::string, std::vector<double>> samples;
  if (code == ERROR_SUCCESS && !plain.empty() && sequential_rows) {
    for (int run = 0; run < options.runs; ++run) {
      for (const Test& t : tests) {
        for (const auto& target :
             std::vector<std::pair<std::string, std::string>>{{"plain", plain},
                                                              {"ours", ours},
                                                              {"ring", ring},
                                                              {"before", before},
                                                              {"peer", peer}}) {
          if (target.second.empty()) continue;
          if (!t.write) DropCaches();
          samples[std::string(t.name) + "/" + target.first].push_back(
              Fio(target.second, t.write, t.depth, options.size_mib));
        }
      }
    }
  } else if (sequential_rows) {
    fprintf(stderr, "setup failed (attach %u, plain loop %s)\n", code, plain.c_str());
    exit_code = 1;
  }
  const std::string load_after_sequential = ktvhd_bench::LoadAverage();

  const RandomRow random_tests[] = {
      {"randread QD1", "randread", 1, 1},     {"randread QD32", "randread", 32, 1},
      {"randread QD32x4", "randread", 32, 4}, {"randwrite QD1", "randwrite", 1, 1},
      {"randwrite QD32", "randwrite", 32, 1}, {"randwrite QD32x4", "randwrite", 32, 4},
      {"randrw QD1", "randrw", 1, 1},         {"randrw QD32", "randrw", 32, 1},
      {"randrw QD32x4", "randrw", 32, 4}};
  const std::vector<std::pair<std::string, std::string>> random_targets = {
      {"buffered", buffered},   {"direct", plain},
      {"ours", ours},           {"ring", ring},
      {"before", before},       {"peer", peer},
      {"read-only", read_only}, {"before-read-only", before_read_only}};
  std::map<std::string, std::vector<double>> iops;
  if (code == ERROR_SUCCESS && random_rows) {
    for (int run = 0; run < options.runs; ++run) {
      for (const RandomRow& row : random_tests) {
        for (const auto& target : random_targets) {
          if (target.second.empty()) continue;
          // The read-only attachment answers reads only.
          if (target.first.find("read-only") != std::string::npos &&
              std::string(row.rw) != "randread") {
            continue;
          }
          iops[std::string(row.name) + "/" + target.first].push_back(
              FioRandom(target.second, row, options.random_seconds));
        }
      }
    }
  }

  printf("load average at the start %s, after the sequential rows %s, at the end %s\n",
         load_at_start.c_str(), load_after_sequential.c_str(), ktvhd_bench::LoadAverage().c_str());
  printf("ours %s", ours_transport.c_str());
  if (!ring_transport.empty()) printf(", ring %s", ring_transport.c_str());
  printf("; %u CPUs online\n", std::thread::hardware_concurrency());
  if (sequential_rows) {
    printf("sequential 1 MiB O_DIRECT, %llu MiB, median of %d runs, in %s; MiB/s\n",
           static_cast<unsigned long long>(options.size_mib), options.runs, options.dir.c_str());
    printf("%-11s %9s %9s %9s %9s %9s %9s %9s %9s %9s   %s\n", "", "plain", "ours", "ring",
           "before", "peer", "ours/pl", "ring/pl", "ours/bef", "ours/peer", "targets");
    for (const Test& t : tests) {
      const std::string key = t.name;
      const std::vector<double>&p = samples[key + "/plain"], &o = samples[key + "/ours"],
            &b = samples[key + "/before"], &q = samples[key + "/peer"], &c = samples[key + "/ring"];
      const double need = t.depth == 1 ? (t.write ? 0.9 : 0.6) : 0.8;
      const double to_plain = MedianRatio(o, p), to_before = MedianRatio(o, b),
                   to_peer = MedianRatio(o, q);
      bool ok = to_plain >= need && (q.empty() || to_peer >= 2.0);
      printf(
          "%-11s %9.0f %9.0f %9.0f %9.0f %9.0f %9.2f %9.2f %9.2f %9.2f   >=%.1f plain, >=2 peer: "
          "%s\n",
          t.name, Median(p), Median(o), Median(c), Median(b), Median(q), to_plain,
          MedianRatio(c, p), to_before, to_peer, need, ok ? "met" : "MISSED");
    }
  }
  if (random_rows) {
    printf("4 KiB random O_DIRECT, %d s each, median of %d runs; kIOPS (reads + writes)\n",
           options.random_seconds, options.runs);
    printf("%-16s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s %9s   %s\n", "", "buffered", "direct",
           "ours", "ring", "before", "peer", "ours/buf", "ring/buf", "bef/buf", "ours/dir",
           "ours/peer", "targets");
    for (const RandomRow& row : random_tests) {
      const std::string key = row.name;
      const std::vector<double>&b = iops[key + "/buffered"], &d = iops[key + "/direct"],
            &o = iops[key + "/ours"], &e = iops[key + "/before"], &q = iops[key + "/peer"],
            &c = iops[key + "/ring"];
      const double to_buffered = MedianRatio(o, b);
      // Depth 32 (one job or four): 0.9 of the buffered loop; depth 1: 0.75.
      const double need = row.depth == 32 ? 0.9 : 0.75;
      char verdict[64];
      snprintf(verdict, sizeof(verdict), ">=%.2f buffered: %s", need,
               to_buffered >= need ? "met" : "MISSED");
      printf("%-16s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %9.2f %9.2f %9.2f   %s\n",
             row.name, Median(b) / 1e3, Median(d) / 1e3, Median(o) / 1e3, Median(c) / 1e3,
             Median(e) / 1e3, Median(q) / 1e3, to_buffered, MedianRatio(c, b), MedianRatio(e, b),
             MedianRatio(o, d), MedianRatio(o, q), verdict);
    }
    printf("read-only attachment against read-write, randread; kIOPS\n");
    for (const RandomRow& row : random_tests) {
      if (std::string(row.rw) != "randread") continue;
      const std::string key = row.name;
      const std::vector<double>&o = iops[key + "/ours"], &r = iops[key + "/read-only"];
      const double ratio = MedianRatio(r, o);
      printf("%-16s read-write %9.1f  read-only %9.1f  ratio %5.2f   >=0.95: %s", row.name,
             Median(o) / 1e3, Median(r) / 1e3, ratio, ratio >= 0.95 ? "met" : "MISSED");
      const std::vector<double>&e = iops[key + "/before"], &f = iops[key + "/before-read-only"];
      if (!f.empty()) {
        printf("   before: %9.1f  %9.1f  ratio %5.2f", Median(e) / 1e3, Median(f) / 1e3,
               MedianRatio(f, e));
      }
      printf("\n");
    }
  }
  if (sequential_rows)
    printf("first pass, allocating every block, write QD16: %.0f MiB/s\n", first_write);
  if (!attach_s.empty()) {
    printf("attach %.3f s, detach %.3f s (median of %zu; max %.3f / %.3f; target < 0.5 s: %s)\n",
           Median(attach_s), Median(detach_s), attach_s.size(),
           *std::max_element(attach_s.begin(), attach_s.end()),
           *std::max_element(detach_s.begin(), detach_s.end()),
           Median(attach_s) < 0.5 && Median(detach_s) < 0.5 ? "met" : "MISSED");
  }
  LoopOff(peer);
  LoopOff(plain);
  LoopOff(buffered);
  peer_export.Stop();
  Detach(vhd);
  if (!read_only.empty()) Detach(read_only_vhd);
  if (!before.empty()) Detach(before_vhd);
  if (!ring.empty()) Detach(ring_vhd);
  if (!before_read_only.empty()) Detach(before_read_only_vhd);
  RunTool({"rm", "-rf", folder});
  return exit_code;
}
