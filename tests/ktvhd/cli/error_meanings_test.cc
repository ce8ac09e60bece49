// The tool's words for platform error numbers: every code the library and
// the virtual disk service produce has them.
#include "cli/error_meanings.h"

#include <gtest/gtest.h>

#include <string>

namespace ktvhd_tool {
namespace {

TEST(ErrorMeaningsTest, EveryCodeTheLibraryAndServiceProduceHasWords) {
  std::vector<uint32_t> codes = {2,   3,   5,   8,   21,  29,  32,  50,   55,   80,   87,
                                 112, 120, 122, 123, 183, 206, 222, 1314, 1705, 1784, 0xFFFFFFFFu};
  for (uint32_t code = 0xC03A0001u; code <= 0xC03A001Fu; ++code) codes.push_back(code);
  // The asynchronous merge and compaction.
  for (uint32_t code : {170u, 995u, 996u, 997u}) codes.push_back(code);
  codes.push_back(0xC03A0025u);  // ERROR_VHD_RESIZE_WOULD_TRUNCATE_DATA
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    const ErrorMeaning* meaning = FindErrorMeaning(code);
    ASSERT_NE(meaning, nullptr);
    EXPECT_GT(std::string(meaning->meaning).size(), 10u);
    EXPECT_EQ(DescribeError(code).find("no description"), std::string::npos);
  }
}

TEST(ErrorMeaningsTest, DescriptionsCarryNumberNameAndWords) {
  EXPECT_EQ(DescribeError(2), "error 2 (ERROR_FILE_NOT_FOUND): the file does not exist");
  // The library's lines print codes in decimal; the family is known in hex.
  EXPECT_EQ(DescribeError(0xC03A001Bu),
            "error 3225026587 (0xC03A001B, ERROR_VHD_INVALID_TYPE): the disk is not of the type "
            "the request needs "
            "(a base disk has no parent)");
  EXPECT_EQ(DescribeError(0xFFFFFFFFu),
            "error 4294967295 (0xFFFFFFFF, (no parent location)): the differencing disk records no "
            "parent location");
  EXPECT_EQ(DescribeError(7), "error 7: no description is known for this code");
  EXPECT_EQ(DescribeError(0xC03A0042u),
            "error 3225026626 (0xC03A0042): no description is known for this code");
}

TEST(ErrorMeaningsTest, TheTableIsInAscendingOrderWithoutDuplicates) {
  size_t count = 0;
  const ErrorMeaning* meanings = AllErrorMeanings(&count);
  for (size_t i = 1; i < count; ++i)
    EXPECT_LT(meanings[i - 1].code, meanings[i].code) << meanings[i].name;
}

}  // namespace
}  // namespace ktvhd_tool
