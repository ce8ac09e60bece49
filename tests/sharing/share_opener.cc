// Helper process for the share-mode tests across processes:
//   share_opener OPENER PATH
// opens PATH the way openers.h names OPENER, prints "result <code>" (0 when
// it opened) and keeps what it opened until its standard input ends.
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "openers.h"

int main(int argc, char** argv) {
  sharing_test::Opener opener;
  if (argc != 3 || !sharing_test::OpenerNamed(argv[1], &opener)) {
    fprintf(stderr, "usage: share_opener OPENER PATH\n");
    return 2;
  }
  std::unique_ptr<sharing_test::Held> held;
  std::string detail;
  const DWORD code = sharing_test::OpenHere(opener, argv[2], &held, &detail);
  printf("result %u\n", static_cast<unsigned>(code));
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
