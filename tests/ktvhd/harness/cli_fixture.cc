#include "cli_fixture.h"

#include <ctype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace ktvhd_cli_test {

ToolRun CliTest::Run(const std::vector<std::string>& args, ToolOptions options) const {
  if (options.folder.empty()) options.folder = folder_;
  return RunKtvhd(args, options);
}

void CliTest::CreateBase(const std::string& name, unsigned size_mb) const {
  const ToolRun run = Run({"create", name, "--size", std::to_string(size_mb)});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
}

std::string CliTest::IdentifierOf(const std::string& disk) const {
  const ToolRun run = Run({"info", disk});
  const std::string out = run.out;
  const size_t line = out.find("identifier:");
  return line == std::string::npos ? std::string() : FindIdentifier(out.substr(line, 60));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::string FindIdentifier(const std::string& text) {
  static const char kShape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  const size_t length = sizeof kShape - 1;
  for (size_t start = 0; start + length <= text.size(); ++start) {
    bool matches = true;
    for (size_t i = 0; i < length && matches; ++i) {
      const char c = text[start + i];
      matches = kShape[i] == '-' ? c == '-' : isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (matches) return text.substr(start, length);
  }
  return std::string();
}

}  // namespace ktvhd_cli_test
