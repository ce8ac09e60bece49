#include "sharing_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "base/utf.h"
#include "ktvhd.h"

namespace sharing_test {
namespace {

bool Create(const std::string* parent, const std::string& path) {
  std::u16string wide_parent, wide_path;
  if (parent != nullptr) base::Utf8ToUtf16(*parent, &wide_parent);
  base::Utf8ToUtf16(path, &wide_path);
  return KTVHD_Create(parent != nullptr ? reinterpret_cast<const KTVHD_WCHAR*>(wide_parent.c_str())
                                        : nullptr,
                      reinterpret_cast<const KTVHD_WCHAR*>(wide_path.c_str()), 8) == 1;
}

std::string Describe(const OpenerPair& pair, Where where) {
  auto on = [](Target target) {
    return target == Target::kChild ? " on the child" : " on the parent";
  };
  return NameOf(pair.first) + on(pair.first_on) +
         (where == Where::kThisProcess ? " (this process)" : " (another process)") + ", then " +
         NameOf(pair.second) + on(pair.second_on);
}

}  // namespace

DiskPair::DiskPair() {
  const std::string parent_path = parent();
  ok_ = Create(nullptr, parent_path) && Create(&parent_path, child());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void CheckSecond(const DiskPair& disks, Opener opener, Target target, DWORD expected) {
  const std::string child_before = ReadAll(disks.child());
  const std::string parent_before = ReadAll(disks.parent());
  ASSERT_FALSE(child_before.empty());
  ASSERT_FALSE(parent_before.empty());
  std::unique_ptr<Held> second;
  std::string detail;
  const DWORD code = OpenHere(opener, disks.path(target), &second, &detail);
  EXPECT_EQ(code, expected) << NameOf(opener) << ": " << detail;
  if (code != ERROR_SUCCESS) {
    EXPECT_TRUE(ReadAll(disks.child()) == child_before) << "the child changed";
    EXPECT_TRUE(ReadAll(disks.parent()) == parent_before) << "the parent changed";
  }
}

void CheckPair(const OpenerPair& pair, Where where) {
  SCOPED_TRACE(Describe(pair, where));
  DiskPair disks;
  ASSERT_TRUE(disks.ok());
  std::unique_ptr<Held> first;
  std::string detail;
  const std::string first_path = disks.path(pair.first_on);
  const DWORD code = where == Where::kThisProcess
                         ? OpenHere(pair.first, first_path, &first, &detail)
                         : OpenInAnotherProcess(pair.first, first_path, &first, &detail);
  ASSERT_EQ(code, 0u) << detail;
  CheckSecond(disks, pair.second, pair.second_on, pair.expected);
}

}  // namespace sharing_test
