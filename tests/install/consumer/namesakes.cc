// A host with functions of its own under names the library uses inside:
// two of its exports (Echo, ReadLink) and calls of the platform layer it is
// built on (files, debug output, the virtual disk service). Each namesake
// counts its calls and fails. The library must keep its own behaviour: a
// text link is written and resolved, a file read, a disk created and its
// identifier read, a child made of a linked parent, and a failed call's
// code read with GetLastError; none of the host's namesakes is ever called.
// The last line of its output says so.
#include <ktvhd.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
int namesake_calls = 0;
}  // namespace

extern "C" {
int32_t Echo(const KTVHD_WCHAR*, const KTVHD_WCHAR*, int32_t) {
  ++namesake_calls;
  return 0;
}
uint32_t ReadLink(const KTVHD_WCHAR*, KTVHD_WCHAR*) {
  ++namesake_calls;
  return 0;
}
// The platform's signatures as far as the calling convention goes; the
// namesakes never look at their arguments.
void* CreateFileW(const char16_t*, uint32_t, uint32_t, void*, uint32_t, uint32_t, void*) {
  ++namesake_calls;
  return reinterpret_cast<void*>(-1);
}
int32_t ReadFile(void*, void*, uint32_t, uint32_t*, void*) {
  ++namesake_calls;
  return 0;
}
int32_t WriteFile(void*, const void*, uint32_t, uint32_t*, void*) {
  ++namesake_calls;
  return 0;
}
int32_t CloseHandle(void*) {
  ++namesake_calls;
  return 0;
}
uint32_t GetFileAttributesW(const char16_t*) {
  ++namesake_calls;
  return 0xFFFFFFFFu;
}
void OutputDebugStringW(const char16_t*) { ++namesake_calls; }
uint32_t CreateVirtualDisk(void*, const char16_t*, uint32_t, void*, uint32_t, uint32_t, void*, void*,
                           void**) {
  ++namesake_calls;
  return 1;
}
uint32_t OpenVirtualDisk(void*, const char16_t*, uint32_t, uint32_t, void*, void**) {
  ++namesake_calls;
  return 1;
}
}

namespace {

std::u16string Wide(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  return wide;
}

int Fail(const char* what) {
  std::fprintf(stderr, "namesakes: %s (last error %u, namesake calls %d)\n", what,
               static_cast<unsigned>(GetLastError()), namesake_calls);
  return 1;
}

int Run(const std::string& folder) {
  const std::u16string link = Wide(folder + "/disk.ktl");
  const std::u16string disk = Wide(folder + "/disk.vhd");
  const std::u16string child = Wide(folder + "/child.vhd");
  const std::u16string missing = Wide(folder + "/missing.vhd");

  // MakeLink writes the text through the library's own Echo.
  if (MakeLink(link.c_str(), disk.c_str(), 0) != 1) return Fail("MakeLink wrote no text link");
  KTVHD_WCHAR buffer[264] = {};
  if (Cat(link.c_str(), buffer) != disk.size() * 2 || disk != buffer) {
    return Fail("Cat did not read the link's text back");
  }
  // KTVHD_ReparseLink reads it through the library's own ReadLink.
  std::memset(buffer, 0, sizeof(buffer));
  if (KTVHD_ReparseLink(link.c_str(), buffer) != 1 || disk != buffer) {
    return Fail("KTVHD_ReparseLink did not resolve the link");
  }
  // Disk calls: the library's own service and files.
  if (KTVHD_Create(nullptr, disk.c_str(), 8) != 1) return Fail("KTVHD_Create made no disk");
  // A ".ktl" parent is resolved through the library's ReparseLink.
  if (KTVHD_Create(link.c_str(), child.c_str(), 0) != 1) {
    return Fail("KTVHD_Create made no child of the linked parent");
  }
  CStringW parent;
  if (KTVHD_GetParentPath(child.c_str(), parent) != 1 || disk != parent.GetString()) {
    return Fail("the child does not name the disk as its parent");
  }
  GUID id{};
  static const GUID kZero{};
  if (KTVHD_GetGUID(disk.c_str(), &id) != 1 || std::memcmp(&id, &kZero, sizeof(id)) == 0) {
    return Fail("KTVHD_GetGUID read no identifier");
  }
  SetLastError(0);
  if (KTVHD_GetGUID(missing.c_str(), &id) != 0 || GetLastError() != 2) {
    return Fail("KTVHD_GetGUID of a missing disk did not fail with 2 (ERROR_FILE_NOT_FOUND)");
  }
  if (namesake_calls != 0) return Fail("the library called the host's namesakes");
  std::printf("namesakes: links, reads and disk calls are the library's own\n");
  return 0;
}

}  // namespace

// usage: namesakes [FOLDER]; without one, a fresh folder under /tmp,
// removed afterwards.
int main(int argc, char** argv) {
  if (argc == 2) return Run(argv[1]);
  char folder[] = "/tmp/ktvhd-namesakes-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const int status = Run(folder);
  for (const char* name : {"/disk.ktl", "/disk.vhd", "/child.vhd"}) unlink((folder + std::string(name)).c_str());
  rmdir(folder);
  return status;
}
