// The state directory's record and the server's command line and report.
#include "attach/attachment_record.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "attach/server_protocol.h"
#include "win32/errors.h"

namespace {

using attach::AttachmentRecord;

TEST(AttachmentRecordTest, AnyPathSurvivesTheRoundTrip) {
  AttachmentRecord record;
  record.device = "/dev/loop12";
  record.image = "/srv/vm/odd name=with%percent\nand newline.vhd";
  record.ancestors = {"/srv/vm/base.vhd", "/srv/vm/grand base.vhd"};
  record.read_only = true;
  record.no_drive_letter = true;
  record.server_pid = 4242;
  record.attached_at = 1766512345;
  const std::string text = attach::FormatAttachmentRecord(record);
  // One line per field: the newline in the path must not make a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  AttachmentRecord parsed;
  ASSERT_TRUE(attach::ParseAttachmentRecord(text, &parsed));
  EXPECT_EQ(parsed.device, record.device);
  EXPECT_EQ(parsed.image, record.image);
  EXPECT_EQ(parsed.ancestors, record.ancestors);
  EXPECT_TRUE(parsed.read_only);
  EXPECT_FALSE(parsed.permanent);
  EXPECT_TRUE(parsed.no_drive_letter);
  EXPECT_EQ(parsed.server_pid, 4242);
  EXPECT_EQ(parsed.attached_at, 1766512345);
}

TEST(AttachmentRecordTest, MalformedRecordsAreRefused) {
  const char* cases[] = {
      "",                                      // nothing
      "image=/a.vhd\n",                        // no device
      "device=/dev/loop1\n",                   // no image
      "device=/dev/loop1\nimage=/a%2.vhd\n",   // truncated escape
      "device=/dev/loop1\nimage=/a%G0.vhd\n",  // not hex
      "device=/dev/loop1\nimage=/a.vhd\nread_only=yes\n",
      "device=/dev/loop1\nimage=/a.vhd\njunk\n",
  };
  for (const char* text : cases) {
    AttachmentRecord parsed;
    EXPECT_FALSE(attach::ParseAttachmentRecord(text, &parsed)) << text;
  }
}

TEST(ServerProtocolTest, ArgumentsRoundTrip) {
  attach::ServerOptions options;
  options.state_dir = "/run/ktvhd/1-2";
  options.backend = attach::Backend::kVhd;
  options.read_only = true;
  options.permanent = true;
  options.threads = 4;
  options.fuse_ring = true;
  options.level_paths = {"/a/child.vhd", "/a/--level"};
  std::vector<std::string> words = {"ktvhd-attachd"};
  for (const std::string& w : attach::FormatServerArguments(options)) words.push_back(w);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  attach::ServerOptions parsed;
  std::string error;
  ASSERT_TRUE(
      attach::ParseServerArguments(static_cast<int>(argv.size()), argv.data(), &parsed, &error))
      << error;
  EXPECT_EQ(parsed.state_dir, options.state_dir);
  EXPECT_TRUE(parsed.read_only);
  EXPECT_TRUE(parsed.permanent);
  EXPECT_FALSE(parsed.no_drive_letter);
  EXPECT_EQ(parsed.threads, 4u);
  EXPECT_EQ(parsed.max_request_kib, 0u);
  EXPECT_TRUE(parsed.fuse_ring);
  EXPECT_EQ(parsed.level_paths, options.level_paths);
  // Off the ring is the default, and says nothing.
  options.fuse_ring = false;
  for (const std::string& w : attach::FormatServerArguments(options)) {
    EXPECT_NE(w, "--fuse-ring");
  }
  EXPECT_FALSE(attach::ServerOptions().fuse_ring);
  // A client of the build before says --no-fuse-ring.
  const char* older[] = {"ktvhd-attachd", "--state-dir", "/run/ktvhd/1-2", "--no-fuse-ring",
                         "--level", "/a/child.vhd"};
  ASSERT_TRUE(attach::ParseServerArguments(6, older, &parsed, &error)) << error;
  EXPECT_FALSE(parsed.fuse_ring);
}

TEST(ServerProtocolTest, BadArgumentsAreRefused) {
  const std::vector<std::vector<const char*>> cases = {
      {"s", "--level", "/a.vhd"},                             // no state dir
      {"s", "--state-dir", "relative", "--level", "/a.vhd"},  // not absolute
      {"s", "--state-dir", "/r"},                             // no level
      {"s", "--state-dir", "/r", "--backend", "raw", "--level", "/a", "--level", "/b"},
      {"s", "--state-dir", "/r", "--level", "/a", "--threads", "0"},
      {"s", "--state-dir", "/r", "--level", "/a", "--bogus"},
      {"s", "--state-dir", "/r", "--level"},  // missing value
  };
  for (const auto& argv : cases) {
    attach::ServerOptions parsed;
    std::string error;
    EXPECT_FALSE(
        attach::ParseServerArguments(static_cast<int>(argv.size()), argv.data(), &parsed, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ServerProtocolTest, ReportLines) {
  DWORD code = 1;
  std::string device;
  ASSERT_TRUE(attach::ParseReport(attach::FormatReadyReport("/dev/loop7"), &code, &device));
  EXPECT_EQ(code, ERROR_SUCCESS);
  EXPECT_EQ(device, "/dev/loop7");
  ASSERT_TRUE(attach::ParseReport(attach::FormatErrorReport(0xC03A0001u), &code, &device));
  EXPECT_EQ(code, 0xC03A0001u);
  for (const char* bad : {"", "ready", "ready loop7", "error", "error 0", "error -1",
                          "error 99999999999", "error 12x", "hello"}) {
    EXPECT_FALSE(attach::ParseReport(bad, &code, &device)) << bad;
  }
}

}  // namespace
