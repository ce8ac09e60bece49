// Platform error numbers (the last-error values and the virtual disk
// service's codes, named in host/error_codes.h) in words, for messages people
// read.
#pragma once

#include <cstdint>
#include <string>

#include "host/error_codes.h"

namespace ktvhd_tool {

struct ErrorMeaning {
  uint32_t code;
  const char* name;     // the platform's symbolic name
  const char* meaning;  // what it says about the request, in words
};

// Null for a code we have no words for.
const ErrorMeaning* FindErrorMeaning(uint32_t code);

// "error 2 (ERROR_FILE_NOT_FOUND): the file does not exist"; codes of the
// virtual disk service's family also show their hexadecimal form, since the
// library's diagnostic lines print them in decimal.
std::string DescribeError(uint32_t code);
// Its first part: "error 2 (ERROR_FILE_NOT_FOUND)".
std::string DescribeErrorCode(uint32_t code);

// Every code with words, in ascending order, for the documentation.
const ErrorMeaning* AllErrorMeanings(size_t* count);

}  // namespace ktvhd_tool
