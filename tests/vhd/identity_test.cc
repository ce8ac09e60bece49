// Disk identifiers: the GUID fields of the stored bytes, and new random
// ones from the environment.
#include <gtest/gtest.h>

#include <cstring>

#include "vhd_env/default_env.h"
#include "vhd/unique_id.h"

namespace vhd_test {
namespace {

using namespace vhd;

class FixedRandomEnv final : public Env {
 public:
  Status Open(const std::string&, FileAccess, std::unique_ptr<File>*) override {
    return vhd::kNotSupported;
  }
  Status Create(const std::string&, std::unique_ptr<File>*) override { return vhd::kNotSupported; }
  Status RenameNoReplace(const std::string&, const std::string&) override {
    return vhd::kNotSupported;
  }
  Status Remove(const std::string&) override { return vhd::kNotSupported; }
  Status SyncFolder(const std::string&) override { return vhd::kNotSupported; }
  Status Exists(const std::string&, bool*) override { return vhd::kNotSupported; }
  Status RealPath(const std::string&, std::string*) override { return vhd::kNotSupported; }
  Status CurrentFolder(std::string*) override { return vhd::kNotSupported; }
  int64_t NowUnixSeconds() override { return 0; }
  Status FillRandom(void* data, size_t size) override {
    if (fail) return vhd::kNotEnoughMemory;
    std::memset(data, 0xFF, size);
    return kOk;
  }
  bool fail = false;
};

TEST(Identity, GuidFieldsAreTheFirstThreeFieldsBigEndianThenTheLastEightBytes) {
  UniqueId id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 0x11);
  GuidFields f = GuidFieldsOf(id);
  EXPECT_EQ(f.data1, 0x00112233u);
  EXPECT_EQ(f.data2, 0x4455u);
  EXPECT_EQ(f.data3, 0x6677u);
  const std::array<uint8_t, 8> rest = {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(f.data4, rest);
  EXPECT_EQ(UniqueIdOf(f), id);
}

TEST(Identity, ANewIdentifierIsTheEnvironmentsRandomBytesMarkedVersion4) {
  FixedRandomEnv env;
  UniqueId id{};
  ASSERT_EQ(NewRandomUniqueId(env, &id), kOk);
  UniqueId expected;
  expected.fill(0xFF);
  expected[6] = 0x4F;  // version 4
  expected[8] = 0xBF;  // RFC 4122 variant
  EXPECT_EQ(id, expected);
  env.fail = true;
  EXPECT_EQ(NewRandomUniqueId(env, &id), vhd::kNotEnoughMemory);
}

TEST(Identity, TheSystemsIdentifiersDiffer) {
  UniqueId a{}, b{};
  ASSERT_EQ(NewRandomUniqueId(vhd_env::DefaultEnv(), &a), kOk);
  ASSERT_EQ(NewRandomUniqueId(vhd_env::DefaultEnv(), &b), kOk);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
}

}  // namespace
}  // namespace vhd_test
