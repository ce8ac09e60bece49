// The export table of libKTVHD as a host sees it: every name resolves, the
// data exports point at their texts, the last-error calls are there, and
// nothing else leaks out, nor does the library load another of ours.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kFunctions[] = {
    "Echo",
    "Cat",
    "Same",
    "MakeLink",
    "ReadLink",
    "ReparseLink",
    "KTVHD_ReparseLink",
    "KTVHD_Create",
    "KTVHD_Attach",
    "KTVHD_Detach",
    "KTVHD_Online",
    "KTVHD_GetPhysicalPath",
    "KTVHD_IsVHDDevice",
    "KTVHD_Merge",
    "KTVHD_Compact",
    "KTVHD_GetParentPath",
    "KTVHD_SetParentPath",
    "KTVHD_GetParentGUID",
    "KTVHD_GetGUID",
    "KTVHD_SetGUID",
    "KTVHD_GUID2CString",
    "KTVHD_CString2GUID",
    // Not in the DLL's table (there they are the system's), but a host of
    // the Linux library gets them from it.
    "GetLastError",
    "SetLastError",
};
const char* const kData[] = {"KT_EXT_LNK", "KT_EXT_VER"};

struct DynamicSymbol {
  std::string name;
  unsigned type;  // STT_*
  uint64_t size;
};

// A 64-bit ELF file read whole, with its section table, or why not.
struct ElfFile {
  std::vector<char> image;
  const Elf64_Shdr* sections = nullptr;
  unsigned section_count = 0;

  const char* StringAt(const Elf64_Shdr& strings, uint64_t offset) const {
    return image.data() + strings.sh_offset + offset;
  }
};

bool LoadElfFile(const std::string& path, ElfFile* elf, std::string* why) {
  std::ifstream file(path, std::ios::binary);
  elf->image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (elf->image.size() < sizeof(Elf64_Ehdr)) {
    *why = "cannot read " + path;
    return false;
  }
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(elf->image.data());
  if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) {
    *why = path + " is not a 64-bit ELF file";
    return false;
  }
  if (header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) > elf->image.size()) {
    *why = "section table out of the file";
    return false;
  }
  elf->sections = reinterpret_cast<const Elf64_Shdr*>(elf->image.data() + header->e_shoff);
  elf->section_count = header->e_shnum;
  return true;
}

// The defined, visible symbols of the shared object's dynamic symbol table
// (what dlsym can find), read straight from the ELF file.
bool ReadExportedSymbols(const std::string& path, std::vector<DynamicSymbol>* symbols,
                         std::string* why) {
  ElfFile elf;
  if (!LoadElfFile(path, &elf, why)) return false;
  for (unsigned i = 0; i < elf.section_count; ++i) {
    const Elf64_Shdr& section = elf.sections[i];
    if (section.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strings = elf.sections[section.sh_link];
    const auto* table = reinterpret_cast<const Elf64_Sym*>(elf.image.data() + section.sh_offset);
    const size_t count = section.sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& sym = table[k];
      const unsigned binding = ELF64_ST_BIND(sym.st_info);
      const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      symbols->push_back({elf.StringAt(strings, sym.st_name),
                          static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info)), sym.st_size});
    }
    return true;
  }
  *why = "no dynamic symbol table";
  return false;
}

// The DT_NEEDED names of the shared object: the libraries it loads.
bool ReadNeededLibraries(const std::string& path, std::vector<std::string>* needed,
                         std::string* why) {
  ElfFile elf;
  if (!LoadElfFile(path, &elf, why)) return false;
  for (unsigned i = 0; i < elf.section_count; ++i) {
    const Elf64_Shdr& section = elf.sections[i];
    if (section.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr& strings = elf.sections[section.sh_link];
    const auto* entries = reinterpret_cast<const Elf64_Dyn*>(elf.image.data() + section.sh_offset);
    const size_t count = section.sh_size / sizeof(Elf64_Dyn);
    for (size_t k = 0; k < count && entries[k].d_tag != DT_NULL; ++k) {
      if (entries[k].d_tag == DT_NEEDED) {
        needed->push_back(elf.StringAt(strings, entries[k].d_un.d_val));
      }
    }
    return true;
  }
  *why = "no dynamic section";
  return false;
}

bool IsStringClassMember(const std::string& name) {
  // Itanium mangling of CStringW::... and of its const members.
  return name.rfind("_ZN8CStringW", 0) == 0 || name.rfind("_ZNK8CStringW", 0) == 0;
}

// Defined by the toolchain in every shared object, not by our code.
bool IsToolchainSymbol(const std::string& name) {
  static const std::set<std::string> kNames = {"_init", "_fini", "__bss_start", "_edata", "_end"};
  return kNames.count(name) != 0 || name.rfind("__asan", 0) == 0 ||
         name.rfind("__odr_asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
         name.rfind("__sanitizer", 0) == 0;
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

class ExportTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(KTVHD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library_) << dlerror();
  }
  void TearDown() override {
    if (library_ != nullptr) dlclose(library_);
  }
  void* library_ = nullptr;
};

TEST_F(ExportTableTest, EveryFunctionResolvesUnderItsUndecoratedName) {
  for (const char* name : kFunctions) {
    EXPECT_NE(nullptr, dlsym(library_, name)) << name << ": " << dlerror();
  }
}

TEST_F(ExportTableTest, TheDataExportsPointAtTheLinkAndSecondExtension) {
  const struct {
    const char* name;
    std::u16string text;
  } cases[] = {{"KT_EXT_LNK", u".ktl"}, {"KT_EXT_VER", u".ktv"}};
  for (const auto& c : cases) {
    auto* slot = static_cast<const char16_t* const*>(dlsym(library_, c.name));
    ASSERT_NE(nullptr, slot) << c.name;
    ASSERT_NE(nullptr, *slot) << c.name;
    EXPECT_EQ(c.text, std::u16string(*slot)) << c.name;
  }
}

TEST_F(ExportTableTest, TheLastErrorIsTheCallingThreads) {
  using Get = uint32_t (*)();
  using Set = void (*)(uint32_t);
  auto get = reinterpret_cast<Get>(dlsym(library_, "GetLastError"));
  auto set = reinterpret_cast<Set>(dlsym(library_, "SetLastError"));
  ASSERT_NE(nullptr, get);
  ASSERT_NE(nullptr, set);
  set(0xC03A0015u);
  uint32_t other_thread = 1;
  std::thread([&] { other_thread = get(); }).join();
  EXPECT_EQ(0xC03A0015u, get());
  EXPECT_EQ(0u, other_thread);
}

TEST(ExportedSymbolsTest, NothingButTheTableTheStringClassAndTheLastErrorIsExported) {
  std::vector<DynamicSymbol> symbols;
  std::string why;
  ASSERT_TRUE(ReadExportedSymbols(KTVHD_LIBRARY_PATH, &symbols, &why)) << why;
  std::set<std::string> functions(std::begin(kFunctions), std::end(kFunctions));
  std::set<std::string> data(std::begin(kData), std::end(kData));
  std::set<std::string> seen;
  bool any_string_member = false;
  for (const DynamicSymbol& symbol : symbols) {
    seen.insert(symbol.name);
    if (functions.count(symbol.name)) {
      EXPECT_EQ(static_cast<unsigned>(STT_FUNC), symbol.type) << symbol.name;
    } else if (data.count(symbol.name)) {
      EXPECT_EQ(static_cast<unsigned>(STT_OBJECT), symbol.type) << symbol.name;
      EXPECT_EQ(sizeof(void*), symbol.size) << symbol.name << " is one pointer";
    } else if (IsStringClassMember(symbol.name)) {
      any_string_member = true;
    } else if (!IsToolchainSymbol(symbol.name)) {
      ADD_FAILURE() << "exported but not part of the interface: " << symbol.name;
    }
  }
  for (const std::string& name : functions) EXPECT_TRUE(seen.count(name)) << "missing " << name;
  for (const std::string& name : data) EXPECT_TRUE(seen.count(name)) << "missing " << name;
  EXPECT_TRUE(any_string_member) << "the boundary string class is not exported";
}

// The platform layer and the service are inside: a host loads this one
// library of ours and the system's runtime libraries.
TEST(ExportedSymbolsTest, TheLibraryLoadsNoOtherLibraryOfOurs) {
  std::vector<std::string> needed;
  std::string why;
  ASSERT_TRUE(ReadNeededLibraries(KTVHD_LIBRARY_PATH, &needed, &why)) << why;
  const std::string allowed[] = {"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so",
                                 "libasan.so", "libubsan.so", "ld-linux"};
  for (const std::string& name : needed) {
    bool system = false;
    for (const std::string& prefix : allowed) system = system || name.rfind(prefix, 0) == 0;
    EXPECT_TRUE(system) << "libKTVHD.so loads " << name;
  }
}

TEST(LibraryLifetimeTest, LoadingAndUnloadingLeavesNoDescriptorOpen) {
  const size_t before = OpenDescriptorCount();
  for (int i = 0; i < 3; ++i) {
    void* library = dlopen(KTVHD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    ASSERT_EQ(0, dlclose(library));
  }
  EXPECT_EQ(before, OpenDescriptorCount());
}

}  // namespace
