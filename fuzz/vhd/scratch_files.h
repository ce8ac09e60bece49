// Where a fuzz target writes its inputs as files: one scratch folder per
// process under $TMPDIR (or /tmp), emptied and removed when the process
// exits. A failure here is the harness's, not the engine's: it aborts.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace fuzz_scratch {

const std::string& Folder();

// The folder's files (the targets make no subfolders), then the folder.
inline void RemoveFolder() {
  const std::string& folder = Folder();
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink((folder + "/" + name).c_str());
    }
    closedir(dir);
  }
  rmdir(folder.c_str());
}

inline const std::string& Folder() {
  static const std::string folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ktvhd-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) abort();
    return pattern;
  }();
  // Registered after the folder's name is made, so it runs before the name
  // is destroyed.
  static const bool removed_at_exit = atexit(RemoveFolder) == 0;
  (void)removed_at_exit;
  return folder;
}

inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

}  // namespace fuzz_scratch
