// The image signatures: each format's documented magic at its place, the
// VHD footer winning over a guest's bytes, and near misses left raw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vhd/image_signature.h"

namespace vhd_test {
namespace {

using vhd::ImageKind;

struct SignatureCase {
  const char* what;
  size_t file_size;
  size_t head_at;  // where head_bytes go (in the first 4 KiB)
  std::string head_bytes;
  std::string tail_bytes;  // at the start of the last sector
  ImageKind expected;
};

ImageKind Recognise(const SignatureCase& c) {
  std::vector<uint8_t> file(c.file_size, 0);
  if (!c.head_bytes.empty()) {
    std::memcpy(file.data() + c.head_at, c.head_bytes.data(), c.head_bytes.size());
  }
  if (!c.tail_bytes.empty()) {
    std::memcpy(file.data() + file.size() - 512, c.tail_bytes.data(), c.tail_bytes.size());
  }
  const size_t head = std::min<size_t>(file.size(), vhd::kSignatureHeadBytes);
  const size_t tail = std::min<size_t>(file.size(), vhd::kSignatureTailBytes);
  return vhd::RecognizeImage(file.data(), head, file.data() + file.size() - tail, tail,
                             file.size());
}

TEST(ImageSignature, EachFormatByItsMagic) {
  using namespace std::string_literals;
  const SignatureCase cases[] = {
      {"no signature", 1 << 20, 0, "", "", ImageKind::kUnknown},
      {"an empty file", 0, 0, "", "", ImageKind::kUnknown},
      {"a VHD footer at the end", 1 << 20, 0, "", "conectix", ImageKind::kVhd},
      {"a VHD footer copy at the start", 1 << 20, 0, "conectix", "", ImageKind::kVhd},
      {"a fixed VHD whose guest data begins like qcow2", 1 << 20, 0, "QFI\xfb\0\0\0\x03"s,
       "conectix", ImageKind::kVhd},
      {"qcow", 1 << 20, 0, "QFI\xfb\0\0\0\x01"s, "", ImageKind::kQcow},
      {"qcow2 version 2", 1 << 20, 0, "QFI\xfb\0\0\0\x02"s, "", ImageKind::kQcow2},
      {"qcow2 version 3", 1 << 20, 0, "QFI\xfb\0\0\0\x03"s, "", ImageKind::kQcow2},
      {"QED", 1 << 20, 0, "QED\0"s, "", ImageKind::kQed},
      {"VMDK sparse extent", 1 << 20, 0, "KDMV", "", ImageKind::kVmdk},
      {"VMDK ESX sparse extent", 1 << 20, 0, "COWD", "", ImageKind::kVmdk},
      {"VDI", 1 << 20, 0x40, "\x7f\x10\xda\xbe", "", ImageKind::kVdi},
      {"VHDX", 1 << 20, 0, "vhdxfile", "", ImageKind::kVhdx},
      {"Parallels", 1 << 20, 0, "WithoutFreeSpace", "", ImageKind::kParallels},
      {"Parallels, extended", 1 << 20, 0, "WithouFreSpacExt", "", ImageKind::kParallels},
      {"DMG", 1 << 20, 0, "", "koly", ImageKind::kDmg},
      {"Bochs", 1 << 20, 0, "Bochs Virtual HD Image", "", ImageKind::kBochs},
      {"VMDK descriptor", 0, 0, "# Disk DescriptorFile\nversion=1\n", "",
       ImageKind::kVmdkDescriptor},
      {"VMDK descriptor without its comment line", 0, 0,
       "version=1\nCID=fffffffe\ncreateType=\"monolithicFlat\"\n", "",
       ImageKind::kVmdkDescriptor},
      {"text that sets no createType", 0, 0, "version=1\nhello\n", "", ImageKind::kUnknown},
      {"createType= after binary bytes", 1 << 20, 100, "\ncreateType=\"x\"\n", "",
       ImageKind::kUnknown},
      {"a qcow2 magic cut short", 6, 0, "QFI\xfb\0\0"s, "", ImageKind::kUnknown},
      {"VDI's magic at the wrong place", 1 << 20, 0x44, "\x7f\x10\xda\xbe", "",
       ImageKind::kUnknown},
      {"LUKS (what a raw disk may hold)", 1 << 20, 0, "LUKS\xba\xbe", "", ImageKind::kUnknown},
  };
  for (const SignatureCase& c : cases) {
    SignatureCase sized = c;
    if (sized.file_size == 0) sized.file_size = c.head_at + c.head_bytes.size();
    if (sized.file_size < 512 && !c.tail_bytes.empty()) sized.file_size = 512;
    EXPECT_EQ(Recognise(sized), c.expected) << c.what;
  }
}

TEST(ImageSignature, NamesForPeopleAndForQemuImg) {
  EXPECT_STREQ(vhd::ImageKindDescription(ImageKind::kQcow2), "a qcow2 image");
  EXPECT_STREQ(vhd::ImageKindQemuFormat(ImageKind::kQcow2), "qcow2");
  EXPECT_STREQ(vhd::ImageKindQemuFormat(ImageKind::kVmdkDescriptor), "vmdk");
  EXPECT_STREQ(vhd::ImageKindQemuFormat(ImageKind::kVhd), "vpc");
  EXPECT_TRUE(vhd::IsForeignImage(ImageKind::kVdi));
  EXPECT_FALSE(vhd::IsForeignImage(ImageKind::kVhd));
  EXPECT_FALSE(vhd::IsForeignImage(ImageKind::kUnknown));
}

}  // namespace
}  // namespace vhd_test
