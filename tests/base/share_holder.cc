// Helper process for the cross-process share-mode tests:
//   share_holder PATH ACCESS SHARE
// opens PATH (OPEN_ALWAYS) with the given access and share mode (hex), prints
// "opened 0" or "failed <last-error>", and keeps the handle open until its
// standard input reaches end of file.
#include <ktvhd_platform.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: share_holder PATH ACCESS SHARE\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::u16string wide(path.begin(), path.end());
  const DWORD access = static_cast<DWORD>(strtoul(argv[2], nullptr, 16));
  const DWORD share = static_cast<DWORD>(strtoul(argv[3], nullptr, 16));
  HANDLE h = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    printf("failed %u\n", GetLastError());
  } else {
    printf("opened 0\n");
  }
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 0;
}
