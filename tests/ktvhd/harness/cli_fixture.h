// A fresh folder per test (removed afterwards, whatever the test left), and
// small helpers for running ktvhd in it and looking at files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ktvhd_test/environment.h"
#include "ktvhd_test/scratch_dir.h"
#include "tool_process.h"

namespace ktvhd_cli_test {

class CliTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }
  ToolRun Run(const std::vector<std::string>& args, ToolOptions options = {}) const;

  // Creates a base disk of size_mb MiB; fails the test when it cannot (use
  // CREATE_BASE, which also ends the test then).
  void CreateBase(const std::string& name, unsigned size_mb = 16) const;
  // The identifier "ktvhd info" shows, or empty text.
  std::string IdentifierOf(const std::string& disk) const;

  ktvhd_test::ScratchDir scratch_;
  const std::string folder_ = scratch_.path();
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
bool IsFolder(const std::string& path);
std::string Utf16Le(const std::u16string& text);

// The first 8-4-4-4-12 identifier text in text, or empty text.
std::string FindIdentifier(const std::string& text);

}  // namespace ktvhd_cli_test

#define CREATE_BASE(...)                              \
  do {                                                \
    ASSERT_NO_FATAL_FAILURE(CreateBase(__VA_ARGS__)); \
    if (IsSkipped()) return;                          \
  } while (0)
