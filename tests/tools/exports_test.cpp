// What libzephane.so offers a program that links it: exactly the functions its public headers
// declare with ZP_API, and no C++ name (our own, or a standard library template that our code
// instantiated), since a C++ name ties the caller to one compiler's and one library's ABI. The
// expected names are read from include/zephane/*.h, so that declaring or withdrawing an export
// needs no edit here; the exported ones are read from the built library's dynamic symbol table.
#include <elf.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Drops comments and preprocessor lines: export.h's own definition of ZP_API and prose that
// names it are no declarations.
std::string declarationsOnly(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
      out += ' ';
    } else if (text.compare(i, 2, "//") == 0 || (lineStart && text[i] == '#')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      if (text[i] == '\n') lineStart = true;
      else if (!isspace(static_cast<unsigned char>(text[i]))) lineStart = false;
      out += text[i++];
    }
  }
  return out;
}

bool isIdentifierChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every name declared "ZP_API <type> name(" in the headers.
std::set<std::string> declaredExports() {
  std::set<std::string> names;
  const std::string folder = std::string(ZP_SOURCE_DIR) + "/include/zephane";
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".h") continue;
    const std::string text = declarationsOnly(readTextFile(entry.path().string()));
    for (size_t at = text.find("ZP_API"); at != std::string::npos;
         at = text.find("ZP_API", at + 1)) {
      if ((at > 0 && isIdentifierChar(text[at - 1])) || isIdentifierChar(text[at + 6])) continue;
      size_t paren = text.find('(', at);
      if (paren == std::string::npos) continue;
      size_t end = paren;
      while (end > at && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
      size_t begin = end;
      while (begin > at && isIdentifierChar(text[begin - 1])) --begin;
      if (begin < end) names.insert(text.substr(begin, end - begin));
    }
  }
  return names;
}

// The symbols a shared library defines for others, from its dynamic symbol table.
struct Exports {
  bool ok = false;
  std::set<std::string> functions;  // code: STT_FUNC and STT_GNU_IFUNC
  std::set<std::string> all;        // code and data
};

Exports readExports(const std::string& path) {
  Exports exports;
  const std::string image = readTextFile(path);
  auto fits = [&](uint64_t offset, uint64_t size) {
    return offset <= image.size() && size <= image.size() - offset;
  };
  if (!fits(0, sizeof(Elf64_Ehdr)) || memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64)
    return exports;
  Elf64_Ehdr header;
  memcpy(&header, image.data(), sizeof header);
  if (header.e_shentsize != sizeof(Elf64_Shdr) ||
      !fits(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr)))
    return exports;
  auto section = [&](size_t index) {
    Elf64_Shdr s;
    memcpy(&s, image.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    if (symbols.sh_link >= header.e_shnum || symbols.sh_entsize != sizeof(Elf64_Sym))
      return exports;
    const Elf64_Shdr names = section(symbols.sh_link);
    if (!fits(symbols.sh_offset, symbols.sh_size) || !fits(names.sh_offset, names.sh_size))
      return exports;
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      memcpy(&sym, image.data() + symbols.sh_offset + at, sizeof sym);
      const int binding = ELF64_ST_BIND(sym.st_info), type = ELF64_ST_TYPE(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= names.sh_size) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      const char* start = image.data() + names.sh_offset + sym.st_name;
      const std::string name(start, strnlen(start, names.sh_size - sym.st_name));
      if (name.empty()) continue;
      exports.all.insert(name);
      if (type == STT_FUNC || type == STT_GNU_IFUNC) exports.functions.insert(name);
    }
    exports.ok = true;
  }
  return exports;
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    declared_ = declaredExports();
    ASSERT_FALSE(declared_.empty()) << "no ZP_API declaration found in include/zephane";
    exports_ = readExports(std::string(ZP_BINARY_DIR) + "/bin/libzephane.so");
    ASSERT_TRUE(exports_.ok) << "no dynamic symbol table read from libzephane.so";
  }

  std::set<std::string> declared_;
  Exports exports_;
};

TEST_F(ExportsTest, EveryExportedFunctionIsDeclaredWithZpApi) {
  for (const std::string& name : exports_.functions) {
    EXPECT_TRUE(declared_.count(name))
        << name << " leaves libzephane.so without a ZP_API declaration";
  }
}

TEST_F(ExportsTest, EveryZpApiDeclarationIsExported) {
  for (const std::string& name : declared_) {
    EXPECT_TRUE(exports_.functions.count(name)) << name << " is declared ZP_API but not exported";
  }
}

TEST_F(ExportsTest, NoCppNameLeavesTheLibrary) {
  for (const std::string& name : exports_.all) {
    EXPECT_NE(0u, name.rfind("_Z", 0)) << name << " is a C++ name exported by libzephane.so";
  }
}

}  // namespace
