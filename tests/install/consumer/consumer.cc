// A tiny host of the installed library: an identifier's text through the
// library and back, a wide-text file written and read, and a failed call's
// code read with GetLastError, which the library's header and library give.
#include <ktvhd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  const CStringW text(u"6B29FC40-CA47-1067-B31D-00DD010662DA");
  GUID id{};
  CStringW back;
  if (KTVHD_CString2GUID(text, &id) != 1 || KTVHD_GUID2CString(&id, back) != 1 || !(back == text)) {
    std::fprintf(stderr, "the identifier did not come back\n");
    return 1;
  }
  std::u16string path;
  for (const char* c = argv[1]; *c != '\0'; ++c) path += static_cast<char16_t>(*c);
  const char16_t written[] = u"hello";
  KTVHD_WCHAR read[264] = {};
  if (Echo(path.c_str(), written, 5) != 1 || Cat(path.c_str(), read) != 10 ||
      std::memcmp(read, written, 10) != 0) {
    std::fprintf(stderr, "the file did not come back\n");
    return 1;
  }
  const std::u16string missing = path + u".missing";
  SetLastError(0);
  if (Cat(missing.c_str(), read) != 0 || GetLastError() != 2) {
    std::fprintf(stderr, "reading a missing file left last error %u, not 2\n",
                 static_cast<unsigned>(GetLastError()));
    return 1;
  }
  std::printf("consumer: identifier and file round trips ok\n");
  return 0;
}
