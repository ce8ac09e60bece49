// The plugin as its users see it: nbdkit serving a VHD on a Unix socket,
// read and written by independent NBD clients (nbdinfo, nbdcopy, qemu-img,
// qemu-io), with the files checked through our engine afterwards.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "vhd_test/engine_helpers.h"
#include "vhd_test/files.h"
#include "ktvhd_test/pattern.h"
#include "nbd_test/nbd_server.h"
#include "nbd_test/raw_nbd_client.h"
#include "ktvhd_test/scratch_dir.h"
#include "vhd_test/tools.h"
#include "vhd_env/default_env.h"
#include "ktvhd_test/environment.h"

namespace {

using ktvhd_test::Pattern;
using ktvhd_test::ScratchDir;
using nbd_test::MissingTools;
using nbd_test::NbdServer;
using nbd_test::RawNbdClient;
using vhd_test::MakeChild;
using vhd_test::MakeDisk;
using vhd_test::ReadAll;
using vhd_test::ReadThrough;
using vhd_test::RunTool;
using vhd_test::ToolResult;
using vhd_test::WriteThrough;

constexpr uint64_t kMiB = 1ull << 20;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. The do-while makes the expansion a single statement. SKIP_WITHOUT() without
// names still asks MissingTools, with an empty list.
#define SKIP_WITHOUT(...)                              \
  do {                                                 \
    std::string missing = MissingTools({__VA_ARGS__}); \
    if (!missing.empty()) GTEST_SKIP() << missing;     \
  } while (0)

// sha256sum prints 64 hex digits and then the file name; only the digits are kept, so digests can
// be compared by themselves.
std::string Sha256(const std::string& path) {
  ToolResult r = RunTool({"sha256sum", path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output.substr(0, 64);
}

// "offset length type" per line of nbdinfo --map, spaces collapsed.
std::string MapLines(const std::string& output) {
  // Reading word by word drops the padding of the columns. It needs exactly four words on a line,
  // which holds as "hole,zero" has no space in it; a fifth word would shift all that follows.
  std::istringstream in(output);
  std::string offset, length, type, description, text;
  while (in >> offset >> length >> type >> description) {
    text += offset + " " + length + " " + type + " " + description + "\n";
  }
  return text;
}

// Added to failure messages because the reason for a refused start or request is known to the
// nbdkit process and not to the client.
std::string ServerFailure(const NbdServer& server) { return "nbdkit log:\n" + server.Log(); }

// base (dynamic, 8 MiB): data written at [2 MiB, 3 MiB), so its block
// [2 MiB, 4 MiB) is stored; child: 4 KiB at 5 MiB.
struct ServedChain {
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  std::string child = dir / "child.vhd";
  // The child's write falls into a part the base does not store, so in the map it stands as a run
  // of its own between two holes.
  ServedChain() {
    MakeDisk(base, 8 * kMiB);
    WriteThrough(base, 2 * kMiB, Pattern(kMiB, 1));
    MakeChild(child, base);
    WriteThrough(child, 5 * kMiB, Pattern(4096, 2));
  }
};

TEST(NbdServer, NbdinfoSeesTheSizeAndTheMap) {
  SKIP_WITHOUT("nbdinfo");
  ServedChain chain;
  NbdServer server(chain.dir.path(), {"disk=" + chain.child, "readonly=true"});
  ASSERT_TRUE(server.started()) << ServerFailure(server);
  ToolResult size = RunTool({"nbdinfo", "--size", server.Uri()});
  EXPECT_EQ(size.output, "8388608\n");
  ToolResult map = RunTool({"nbdinfo", "--map", server.Uri()});
  ASSERT_EQ(map.exit_code, 0) << map.output;
  // In NBD's allocation map bit 0 means hole and bit 1 means reads as zeros, so 3 is both and 0 is
  // plain data. The second run is the base's whole 2 MiB block although only 1 MiB was written,
  // and the fourth is the child's 4 KiB at 5 MiB. The five lengths add up to 8388608, the size of
  // the disk.
  EXPECT_EQ(MapLines(map.output),
            "0 2097152 3 hole,zero\n"
            "2097152 2097152 0 data\n"
            "4194304 1048576 3 hole,zero\n"
            "5242880 4096 0 data\n"
            "5246976 3141632 3 hole,zero\n");
  ToolResult info = RunTool({"nbdinfo", server.Uri()});
  EXPECT_NE(info.output.find("is_read_only: true"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("block_size_minimum: 512"), std::string::npos) << info.output;
}

TEST(NbdServer, CopiesOfTheExportEqualTheChainAsTheEngineReadsIt) {
  SKIP_WITHOUT("qemu-img", "nbdcopy");
  ScratchDir dir;
  // Blocks of 512 KiB make the writes below span many blocks: the base's 3 MiB fill six. The
  // middle disk writes from 1 MiB + 512, one sector past a block's start, and the top disk
  // replaces a single sector inside the middle one's data, so a correct copy needs all three
  // levels.
  MakeDisk(dir / "base.vhd", 12 * kMiB, vhd::DiskType::kDynamic, 512 * 1024);
  WriteThrough(dir / "base.vhd", 0, Pattern(3 * kMiB, 3));
  MakeChild(dir / "mid.vhd", dir / "base.vhd");
  WriteThrough(dir / "mid.vhd", kMiB + 512, Pattern(8192, 4));
  WriteThrough(dir / "mid.vhd", 9 * kMiB, Pattern(kMiB, 5));
  MakeChild(dir / "top.vhd", dir / "mid.vhd");
  WriteThrough(dir / "top.vhd", 9 * kMiB + 4096, Pattern(512, 6));
  // Read before the server starts, because the export is opened for writing and from then on no
  // one else may open the disk.
  const std::vector<uint8_t> expected = ReadThrough(dir / "top.vhd", 0, 12 * kMiB);

  NbdServer server(dir.path(), {"disk=" + dir / "top.vhd"});
  ASSERT_TRUE(server.started()) << ServerFailure(server);
  // The format is given as raw on both sides, so qemu-img does not probe the content to guess one.
  ToolResult qemu =
      RunTool({"qemu-img", "convert", "-f", "raw", "-O", "raw", server.Uri(), dir / "qemu.raw"});
  ASSERT_EQ(qemu.exit_code, 0) << qemu.output;
  EXPECT_TRUE(ReadAll(dir / "qemu.raw") == expected);
  ToolResult copy = RunTool({"nbdcopy", server.Uri(), dir / "nbdcopy.raw"});
  ASSERT_EQ(copy.exit_code, 0) << copy.output;
  EXPECT_TRUE(ReadAll(dir / "nbdcopy.raw") == expected);
}

// children=DIR: the export name picks the client's own child.
struct ServedChildren {
  ScratchDir dir;
  std::string base = dir / "base.vhd";
  std::string folder = dir / "children";
  std::string base_sha;
  // The pattern covers the whole base, so a sector that a child wrongly hides, or zeros that it
  // fails to store, show up as a difference at any offset.
  explicit ServedChildren(uint64_t size = 8 * kMiB) {
    MakeDisk(base, size);
    WriteThrough(base, 0, Pattern(size, 7));
    mkdir(folder.c_str(), 0755);
    // Taken after the last write to the base, so that tests can prove later that serving children
    // did not change it.
    base_sha = Sha256(base);
  }
  // With children= the disk is only the common parent; clients write to files in the folder.
  std::vector<std::string> Args() const { return {"disk=" + base, "children=" + folder}; }
  std::string Child(const std::string& name) const { return folder + "/" + name + ".vhd"; }
};

// The child alone, without its parent: what the child file itself holds.
std::vector<uint8_t> ReadChildAlone(const std::string& path, uint64_t offset, size_t size) {
  vhd::ChainOpenOptions options;
  // With the parents left closed, data that is only in the base cannot answer for the child, so a
  // match proves that the bytes are in the child's own file.
  options.open_parents = false;
  std::unique_ptr<vhd::Chain> chain;
  EXPECT_EQ(vhd::Chain::Open(vhd_env::DefaultEnv(), path, options, &chain), vhd::kOk);
  std::vector<uint8_t> bytes(size);
  // After a failed open the function still returns size bytes, all zero, and the failure is
  // already recorded.
  if (chain) {
    EXPECT_EQ(chain->Read(offset, bytes.data(), size), vhd::kOk);
  }
  return bytes;
}

// The independent reader agrees: vhdimount (libvhdi) shows the child's
// disk with bytes at offset. It finds a parent by name beside the child, so
// the base gets a link there. Skipped without vhdimount or FUSE.
void ExpectVhdimountReads(const std::string& child, const std::string& base, uint64_t offset,
                          const std::vector<uint8_t>& bytes) {
  // A plain return and not a skip: the calling test's other checks still count when this second
  // opinion is not to be had.
  if (!ktvhd_test::HaveTool("vhdimount") || access("/dev/fuse", R_OK | W_OK) != 0) return;
  const std::string folder = child.substr(0, child.rfind('/'));
  const std::string link = folder + "/" + base.substr(base.rfind('/') + 1);
  const std::string mountpoint = folder + "/mnt";
  ASSERT_EQ(symlink(base.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0);
  // vhdimount is started in the background and stays alive while the disk is mounted, so the image
  // has to be waited for below.
  pid_t mounter = nbd_test::StartClient({"vhdimount", child, mountpoint});
  // vhdi1 is the base alone, vhdi2 the child over it.
  const std::string image = mountpoint + "/vhdi2";
  // Up to a minute: a loaded machine starts vhdimount slowly.
  for (int i = 0; i < 6000 && !vhd_test::FileExists(image); ++i) usleep(10000);
  std::vector<uint8_t> got(bytes.size());
  // From here on the checks are EXPECTs, so that a failure does not leave the function before the
  // unmounting and removal at its end.
  int fd = open(image.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << "vhdimount did not show " << image;
  if (fd >= 0) {
    EXPECT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(got.size()));
    close(fd);
    EXPECT_TRUE(got == bytes) << "vhdimount reads other bytes at " << offset;
  }
  // The order is needed: rmdir works only on a folder that is no longer a mount point, so the
  // unmount comes first. Removing the link as well leaves the children folder as it was found.
  RunTool({"umount", mountpoint});
  nbd_test::KillClient(mounter);
  rmdir(mountpoint.c_str());
  unlink(link.c_str());
}

TEST(NbdServer, QemuIoWritesLandInTheClientsChild) {
  SKIP_WITHOUT("qemu-io");
  ServedChildren served;
  NbdServer server(served.dir.path(), served.Args());
  ASSERT_TRUE(server.started()) << ServerFailure(server);
  // The read with -P compares what comes back with the byte given. A mismatch is looked for in the
  // output as well as in the exit code, which alone might not show it.
  ToolResult io = RunTool({"qemu-io", "-f", "raw", "-c", "write -P 0x5a 1M 64k", "-c",
                           "read -P 0x5a 1M 64k", server.Uri("vm1")});
  ASSERT_EQ(io.exit_code, 0) << io.output << ServerFailure(server);
  EXPECT_EQ(io.output.find("verification failed"), std::string::npos) << io.output;
  // The server has the child open for writing until it ends, and the engine could not open the
  // file before that.
  ASSERT_EQ(server.Stop(), 0) << ServerFailure(server);

  // Three views of the same child: through the chain the range holds the new bytes, the child's
  // file alone holds them too, and the 1 MiB in front of it still comes from the base.
  EXPECT_EQ(ReadThrough(served.Child("vm1"), kMiB, 64 * 1024),
            std::vector<uint8_t>(64 * 1024, 0x5a));
  EXPECT_EQ(ReadChildAlone(served.Child("vm1"), kMiB, 64 * 1024),
            std::vector<uint8_t>(64 * 1024, 0x5a));
  EXPECT_EQ(ReadThrough(served.Child("vm1"), 0, kMiB), Pattern(kMiB, 7));
  EXPECT_EQ(Sha256(served.base), served.base_sha);
  ExpectVhdimountReads(served.Child("vm1"), served.base, kMiB,
                       std::vector<uint8_t>(64 * 1024, 0x5a));
}

TEST(NbdServer, TwoExportNamesGetSeparateChildrenOverOneUnchangedBase) {
  SKIP_WITHOUT("qemu-io", "nbdinfo");
  ServedChildren served;
  {
    NbdServer server(served.dir.path(), served.Args());
    ASSERT_TRUE(server.started()) << ServerFailure(server);
    // Each client writes its own byte at 0 and zeros at 64 KiB. The base is filled with a pattern
    // there, so the zeros must be kept in the child to be seen.
    for (const auto& [name, byte] :
         {std::pair<std::string, std::string>{"alice", "0x11"}, {"bob", "0x22"}}) {
      ToolResult io = RunTool({"qemu-io", "-f", "raw", "-c", "write -P " + byte + " 0 8k", "-c",
                               "write -z 64k 64k", server.Uri(name)});
      ASSERT_EQ(io.exit_code, 0) << io.output << ServerFailure(server);
    }
    // Reading starts only after both clients have written, and over new connections. Had the two
    // names shared a file, bob's 0x22 would have replaced alice's 0x11.
    for (const auto& [name, byte] :
         {std::pair<std::string, std::string>{"alice", "0x11"}, {"bob", "0x22"}}) {
      ToolResult io = RunTool({"qemu-io", "-f", "raw", "-c", "read -P " + byte + " 0 8k", "-c",
                               "read -P 0 64k 64k", server.Uri(name)});
      EXPECT_EQ(io.exit_code, 0) << io.output;
      EXPECT_EQ(io.output.find("verification failed"), std::string::npos) << name << io.output;
    }
    // The list is asked for without an export name; the children's files now exist, so their names
    // must appear in it.
    ToolResult list = RunTool({"nbdinfo", "--list", server.Uri()});
    EXPECT_NE(list.output.find("export=\"alice\""), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("export=\"bob\""), std::string::npos)
        << list.output << ServerFailure(server);
  }
  // The server's scope has ended, so the children are free to be opened here.
  EXPECT_EQ(ReadThrough(served.Child("alice"), 0, 8192), std::vector<uint8_t>(8192, 0x11));
  EXPECT_EQ(ReadThrough(served.Child("bob"), 0, 8192), std::vector<uint8_t>(8192, 0x22));
  EXPECT_EQ(ReadThrough(served.Child("bob"), 64 * 1024, 64 * 1024),
            std::vector<uint8_t>(64 * 1024, 0));
  // No client wrote [8 KiB, 16 KiB), so bob must still see the base there. Pattern is made from
  // offset 0 and its second half compared, since the base's pattern starts at 0.
  const std::vector<uint8_t> base_start = Pattern(16384, 7);
  EXPECT_EQ(ReadThrough(served.Child("bob"), 8192, 8192),
            std::vector<uint8_t>(base_start.begin() + 8192, base_start.end()));
  EXPECT_EQ(Sha256(served.base), served.base_sha);
}

TEST(NbdServer, ASecondWriterOfOneChildIsRefused) {
  SKIP_WITHOUT("qemu-io");
  ServedChildren served;
  NbdServer server(served.dir.path(), served.Args());
  ASSERT_TRUE(server.started()) << ServerFailure(server);
  // The sleep is in milliseconds: this client keeps its connection, and with it the child, for up
  // to 20 seconds while the others try.
  pid_t holder =
      nbd_test::StartClient({"qemu-io", "-f", "raw", "-c", "sleep 20000", server.Uri("vm1")});
  ASSERT_GT(holder, 0);
  bool refused = false;
  // The holder runs in the background and may not be connected yet, in which case the second
  // client succeeds. It is tried up to 100 times with 50 ms between, and one refusal is enough.
  for (int i = 0; i < 100 && !refused; ++i) {
    ToolResult second = RunTool({"qemu-io", "-f", "raw", "-c", "read 0 512", server.Uri("vm1")});
    refused = second.exit_code != 0;
    if (!refused) usleep(50000);
  }
  EXPECT_TRUE(refused);
  // The holder still has vm1 at this point, so this shows that the lock belongs to one child and
  // not to the whole server.
  ToolResult other = RunTool({"qemu-io", "-f", "raw", "-c", "read 0 512", server.Uri("vm2")});
  EXPECT_EQ(other.exit_code, 0) << other.output;
  nbd_test::KillClient(holder);
  EXPECT_NE(server.Log().find("another connection is using this child for writing"),
            std::string::npos)
      << ServerFailure(server);
  ToolResult again;
  // The server needs a moment to notice that the killed client is gone and to close its child, so
  // the first tries may still be refused.
  for (int i = 0; i < 100; ++i) {
    again = RunTool({"qemu-io", "-f", "raw", "-c", "read 0 512", server.Uri("vm1")});
    if (again.exit_code == 0) break;
    usleep(50000);
  }
  EXPECT_EQ(again.exit_code, 0) << again.output;
}

TEST(NbdServer, ExportNamesThatCannotNameAChildAreRefused) {
  SKIP_WITHOUT("nbdinfo");
  ServedChildren served;
  NbdServer server(served.dir.path(), served.Args());
  ASSERT_TRUE(server.started()) << ServerFailure(server);
  // The %2F is decoded from the URI, so the server sees a/b, which is how its log names it below.
  // The name of 300 characters has only allowed ones in it and is refused for its length.
  for (const std::string& name : {std::string(""), std::string(".."), std::string("a%2Fb"),
                                  std::string(".hidden"), std::string(300, 'x')}) {
    ToolResult info = RunTool({"nbdinfo", "--size", server.Uri(name)});
    EXPECT_NE(info.exit_code, 0) << name << ": " << info.output;
  }
  EXPECT_NE(server.Log().find("export 'a/b' refused"), std::string::npos) << ServerFailure(server);
  // A refusal must come before anything is created: not one of these names may leave a file.
  EXPECT_EQ(vhd_test::FolderEntries(served.folder).size(), 0u);
}

TEST(NbdServer, ReadOnlyServingRefusesWritesAndChangesNothing) {
  SKIP_WITHOUT("qemu-io");
  ServedChain chain;
  const std::string before = Sha256(chain.child);
  NbdServer server(chain.dir.path(), {"disk=" + chain.child, "readonly=true"});
  ASSERT_TRUE(server.started()) << ServerFailure(server);
  ToolResult io = RunTool({"qemu-io", "-f", "raw", "-c", "write -P 1 0 4k", server.Uri()});
  // Either sign of failure will do: the client may give up on a read-only export at once, or go on
  // and report the failed write in its output.
  EXPECT_TRUE(io.exit_code != 0 || io.output.find("failed") != std::string::npos) << io.output;
  ASSERT_EQ(server.Stop(), 0);
  EXPECT_EQ(Sha256(chain.child), before);
}

// A client may send any request with any flag, advertised or not; nbdkit
// refuses some itself and hands the rest to the plugin. None of them may
// stop the server: another client's connection goes on, and its written
// but not yet flushed data stays, on one shared disk and on children.
TEST(NbdServer, AHostileClientsRequestsLeaveTheOtherClientsDataAndConnection) {
  // No client tool is needed, as RawNbdClient speaks the protocol itself and can send requests
  // that a well-behaved tool would not.
  SKIP_WITHOUT();
  using namespace nbd_test;
  // Each of the 9 types is sent with each of the 9 flag values below, 81 requests per connection.
  // With two styles of reply and three modes that makes 486.
  const uint16_t types[] = {kNbdRead,        kNbdWrite,       kNbdFlush,  kNbdTrim, kNbdCache,
                            kNbdWriteZeroes, kNbdBlockStatus, kNbdResize, 9};
  const uint16_t flags[] = {0,
                            kNbdFlagFua,
                            kNbdFlagNoHole,
                            kNbdFlagDontFragment,
                            kNbdFlagRequestOne,
                            kNbdFlagFastZero,
                            kNbdFlagFua | kNbdFlagNoHole | kNbdFlagFastZero,
                            1u << 5,
                            1u << 15};
  // The victim writes at 0, the hostile client at 1 MiB.
  const std::vector<uint8_t> victim_data = Pattern(65536, 9);
  const std::vector<uint8_t> hostile_data(4096, 0xEE);
  const struct Mode {
    const char* name;
    bool children;
    bool read_only;
  } modes[] = {{"one shared disk", false, false},
               {"a child per export", true, false},
               {"read-only", false, true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    ServedChildren served;
    std::vector<std::string> args = {"disk=" + served.base};
    if (mode.children) args.push_back("children=" + served.folder);
    if (mode.read_only) args.push_back("readonly=true");
    // In the children mode the names differ, so each client has a file of its own. In the other
    // modes both use the empty name and the same disk, and only their offsets keep them apart: [0,
    // 64 KiB) and [1 MiB, 1 MiB + 4 KiB).
    const std::string victim_name = mode.children ? "victim" : "";
    const std::string hostile_name = mode.children ? "hostile" : "";
    // In the read-only mode the victim cannot write, so it must go on seeing the base's own bytes.
    // They are read here, before the server opens the base.
    const std::vector<uint8_t> victim_sees =
        mode.read_only ? ReadThrough(served.base, 0, victim_data.size()) : victim_data;
    NbdServer server(served.dir.path(), args);
    ASSERT_TRUE(server.started()) << ServerFailure(server);
    // Held by pointer so that the connection can be closed at a chosen moment, after the flush and
    // before the server is stopped.
    auto victim_connection = std::make_unique<RawNbdClient>(server.socket(), victim_name, false);
    RawNbdClient& victim = *victim_connection;
    ASSERT_EQ(victim.problem(), "");
    if (!mode.read_only) {
      // Left unflushed on purpose: while the other client sends its requests, this data has only
      // the running server to keep it.
      ASSERT_EQ(victim.Request(kNbdWrite, 0, 0, victim_data.size(), victim_data), 0);
    }
    // A new connection for each style of reply, as the style is agreed on when the connection
    // starts.
    for (const bool structured : {false, true}) {
      RawNbdClient hostile(server.socket(), hostile_name, structured);
      ASSERT_EQ(hostile.problem(), "");
      if (!mode.read_only) {
        // Fast zero is offered, and refused at once without zeroing.
        EXPECT_NE(hostile.export_flags() & kNbdExportFlagSendFastZero, 0);
        ASSERT_EQ(hostile.Request(kNbdWrite, 0, kMiB, 4096, hostile_data), 0);
        EXPECT_EQ(hostile.Request(kNbdWriteZeroes, kNbdFlagFastZero, kMiB, 4096), ENOTSUP)
            << ServerFailure(server);
        ASSERT_EQ(hostile.Request(kNbdRead, 0, kMiB, 4096), 0) << ServerFailure(server);
        EXPECT_TRUE(hostile.data() == hostile_data);
      }
      for (uint16_t type : types) {
        for (uint16_t flag : flags) {
          SCOPED_TRACE("request " + std::to_string(type) + " flags " + std::to_string(flag) +
                       (structured ? ", structured replies" : ", simple replies"));
          // Only a write carries data. Extra bytes after another kind of request would be taken
          // for the header of the next one and put the connection out of step.
          const int error = hostile.Request(type, flag, kMiB, 4096,
                                            type == kNbdWrite ? hostile_data
                                                              : std::vector<uint8_t>());
          // Every errno the server replies with is accepted, success included. A negative result
          // ends the test with what the client says went wrong.
          ASSERT_GE(error, 0) << hostile.problem() << ServerFailure(server);
          // The victim reads after every single request, so a failure is tied to the type and
          // flags named in the trace.
          ASSERT_EQ(victim.Request(kNbdRead, 0, 0, 512), 0)
              << victim.problem() << ServerFailure(server);
        }
      }
    }
    ASSERT_EQ(victim.Request(kNbdRead, 0, 0, victim_data.size()), 0) << ServerFailure(server);
    EXPECT_TRUE(victim.data() == victim_sees);
    // Flushed, they are the disk's (nbdkit may stop without closing a
    // connection that is still going away, and unflushed writes are lost
    // with it then).
    ASSERT_EQ(victim.Request(kNbdFlush, 0, 0, 0), 0) << ServerFailure(server);
    victim_connection.reset();
    ASSERT_EQ(server.Stop(), 0) << ServerFailure(server);
    EXPECT_EQ(ReadThrough(mode.children ? served.Child(victim_name) : served.base, 0,
                          victim_data.size()),
              victim_sees);
    // With one shared writable disk the base is what the clients write to, so its digest is
    // compared in the other two modes only.
    if (mode.read_only || mode.children) {
      EXPECT_EQ(Sha256(served.base), served.base_sha);
    }
  }
}

// Each 512-byte sector of got is the old or the new content.
void ExpectOldOrNew(const std::vector<uint8_t>& got, const std::vector<uint8_t>& old_bytes,
                    const std::vector<uint8_t>& new_bytes, size_t* new_sectors) {
  // The caller must pass whole sectors and new_bytes at least as long as got, since the loop
  // compares 512 bytes at a time without further checks. A failed ASSERT leaves only this helper,
  // with the count as far as it got. A sector that is the same in both versions does not count as
  // new.
  ASSERT_EQ(got.size(), old_bytes.size());
  *new_sectors = 0;
  for (size_t at = 0; at < got.size(); at += 512) {
    const bool is_old =
        std::equal(got.begin() + at, got.begin() + at + 512, old_bytes.begin() + at);
    const bool is_new =
        std::equal(got.begin() + at, got.begin() + at + 512, new_bytes.begin() + at);
    ASSERT_TRUE(is_old || is_new) << "sector " << at / 512 << " is neither old nor new";
    if (is_new && !is_old) ++*new_sectors;
  }
}

// The nbdkit of some distributions (1.32) can abort on its own when a
// client dies in the middle of sending a write: one worker thread closes
// the connection while another still sends its reply. Recognised by that
// assertion's words only; no failure of ours looks like it.
bool NbdkitAbortedOnItsOwn(const std::string& log) {
  return log.find("raw_send_socket: Assertion `sock >= 0' failed") != std::string::npos;
}

TEST(NbdServer, AWriterKilledHalfwayLeavesItsChildOldOrNew) {
  SKIP_WITHOUT("nbdcopy");
  // A large disk gives the copy time to be still under way when the kill comes.
  constexpr uint64_t kSize = 64 * kMiB;
  ServedChildren served(kSize);
  // The child starts out empty, so a sector that was never written shows the base's pattern, and
  // that is the old content.
  const std::vector<uint8_t> old_bytes = Pattern(kSize, 7);
  const std::vector<uint8_t> new_bytes = Pattern(kSize, 8);
  vhd_test::WriteAll(served.dir / "new.raw", new_bytes);
  // Client and server are each killed after a short and a longer delay, so that the kill meets the
  // copy at different points.
  struct Case {
    const char* name;
    bool kill_server;
    int delay_ms;
  } cases[] = {{"client-a", false, 30},
               {"client-b", false, 120},
               {"server-a", true, 30},
               {"server-b", true, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case whose nbdkit aborted on its own (NbdkitAbortedOnItsOwn) still
    // has its child checked, and runs again, on a child of its own, until
    // it ends the way it means to.
    bool ended_as_meant = false;
    for (int attempt = 0; attempt < 5 && !ended_as_meant; ++attempt) {
      // Each attempt needs a fresh child, or sectors left by the one before would count as new.
      // The names run client-a, client-a-1, client-a-2 and so on.
      const std::string name = c.name + (attempt == 0 ? "" : "-" + std::to_string(attempt));
      {
        NbdServer server(served.dir.path(), served.Args());
        ASSERT_TRUE(server.started()) << ServerFailure(server);
        pid_t writer = nbd_test::StartClient({"nbdcopy", served.dir / "new.raw", server.Uri(name)});
        ASSERT_GT(writer, 0);
        // From the moment the child exists, that is, the client connected:
        // on a loaded machine that can take long.
        bool connected = false;
        // Up to two minutes of waiting in steps of 10 ms.
        for (int waited_ms = 0; waited_ms < 120000 && !connected; waited_ms += 10) {
          connected = vhd_test::FileExists(served.Child(name));
          if (!connected) usleep(10000);
        }
        ASSERT_TRUE(connected) << "nbdcopy never connected; " << ServerFailure(server);
        usleep(c.delay_ms * 1000);
        if (c.kill_server) {
          // The server is killed before its client, so the plugin cannot close the child in good
          // order. There is no exit status to judge here, which is why the attempt counts at once.
          server.Kill();
          nbd_test::KillClient(writer);
          ended_as_meant = true;
        } else {
          nbd_test::KillClient(writer);
          const int stopped = server.Stop();
          // Only a failed stop with nbdkit's own assertion in the log leads to another attempt. A
          // failed stop without it counts as the meant end, so that the EXPECT below reports it
          // and no retry hides it.
          ended_as_meant = stopped == 0 || !NbdkitAbortedOnItsOwn(server.Log());
          if (ended_as_meant) {
            EXPECT_EQ(stopped, 0) << ServerFailure(server);
          }
        }
      }
      size_t new_sectors = 0;
      // The server's scope is over, so the child can be opened. It is checked after every attempt,
      // also after one that will be repeated.
      ExpectOldOrNew(ReadThrough(served.Child(name), 0, kSize), old_bytes, new_bytes,
                     &new_sectors);
      // The count is recorded and not judged, since timing decides where between 0 and 131072
      // sectors it falls.
      RecordProperty(name + "_new_sectors", std::to_string(new_sectors));
    }
    EXPECT_TRUE(ended_as_meant) << "nbdkit aborted on its own at every attempt";
  }
  EXPECT_EQ(Sha256(served.base), served.base_sha);
}

TEST(NbdServer, ADamagedDiskStopsTheServerWithAMessage) {
  SKIP_WITHOUT();
  ScratchDir dir;
  MakeDisk(dir / "disk.vhd", 8 * kMiB);
  std::vector<uint8_t> bytes = ReadAll(dir / "disk.vhd");
  bytes[512 + 40] ^= 0xFF;  // the dynamic header's checksum no longer matches
  vhd_test::WriteAll(dir / "disk.vhd", bytes);
  NbdServer server(dir.path(), {"disk=" + dir / "disk.vhd"});
  // The damage must be found when the server starts, not when the first client connects, and the
  // log must tell the user about it.
  EXPECT_FALSE(server.started());
  EXPECT_NE(server.Log().find("damaged"), std::string::npos) << server.Log();
  // A disk that does not exist is refused at the start as well, with its name in the message.
  NbdServer missing(dir.path(), {"disk=" + dir / "nothing.vhd"});
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.Log().find("nothing.vhd"), std::string::npos) << missing.Log();
}

TEST(NbdServer, ServedForWritingRefusesMergeUntilStopped) {
  SKIP_WITHOUT();
  ServedChain chain;
  {
    NbdServer server(chain.dir.path(), {"disk=" + chain.child});
    ASSERT_TRUE(server.started()) << ServerFailure(server);
    ToolResult merge = RunTool({KTVHD_NBD_TEST_KTVHD, "merge", chain.child});
    EXPECT_NE(merge.exit_code, 0) << merge.output;
    EXPECT_NE(merge.output.find("32"), std::string::npos) << merge.output;
    // The second server gets a directory of its own, so that the disk is the only thing it shares
    // with the first.
    ScratchDir other;
    NbdServer second(other.path(), {"disk=" + chain.child});
    EXPECT_FALSE(second.started());
    EXPECT_NE(second.Log().find("in use"), std::string::npos) << second.Log();
  }
  // The same command succeeds once the server is gone, which shows that only its hold on the chain
  // stood in the way.
  ToolResult merge = RunTool({KTVHD_NBD_TEST_KTVHD, "merge", chain.child});
  EXPECT_EQ(merge.exit_code, 0) << merge.output;
}

// A file system that fills up: the write fails with ENOSPC and what was
// written before stays.
TEST(NbdServer, AFullFileSystemGivesNoSpace) {
  SKIP_WITHOUT("qemu-io");
  ScratchDir dir;
  const std::string small = dir / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (!ktvhd_test::IsRoot())
    GTEST_SKIP() << ktvhd_test::kNeedsRoot << "mounting a small tmpfs needs root";
  // The 64 MiB disk is dynamic, so its empty file fits in 6 MiB. The first write needs one 2 MiB
  // block and fits too; the 16 MiB write would need eight blocks and has to run out of room.
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m"), 0) << strerror(errno);
  {
    MakeDisk(small + "/disk.vhd", 64 * kMiB);
    NbdServer server(dir.path(), {"disk=" + small + "/disk.vhd"});
    ASSERT_TRUE(server.started()) << ServerFailure(server);
    // The flush puts this data in the file before the disk fills up, and it is what must still be
    // there afterwards.
    ToolResult first =
        RunTool({"qemu-io", "-f", "raw", "-c", "write -P 0x33 0 1M", "-c", "flush", server.Uri()});
    EXPECT_EQ(first.exit_code, 0) << first.output;
    // The client's text is checked and not just its failure: the engine's error has to arrive as
    // ENOSPC and not as a general I/O error.
    ToolResult full = RunTool({"qemu-io", "-f", "raw", "-c", "write -P 0x44 8M 16M", server.Uri()});
    EXPECT_NE(full.output.find("No space left on device"), std::string::npos) << full.output;
    // The server must let go of the disk before ReadThrough opens it.
    server.Stop();
    EXPECT_EQ(ReadThrough(small + "/disk.vhd", 0, kMiB), std::vector<uint8_t>(kMiB, 0x33));
  }
  // The server and its files are gone by the end of the scope above. MNT_DETACH takes the mount
  // out of the tree even if something still uses it.
  umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
