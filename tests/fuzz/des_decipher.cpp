// DES deciphering of any length with any key. The result has the input's length; for whole
// blocks enciphering it again gives the input back, and a partial last block deciphers as if
// filled with zero bytes. The file form gives the same bytes.
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "zephane/des.h"
#include "zephane/strings.h"

namespace {

std::string take(void* block, int length) {
  std::string s(static_cast<const char*>(block), static_cast<size_t>(length));
  zp_free(block);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Pieces pieces(data, size);
  std::string key = pieces.next('\0');  // a key string ends at its NUL
  std::string in(pieces.rest());
  const int len = static_cast<int>(in.size());

  int outLen = -1;
  void* plain = zp_decrypt_data(in.data(), len, &outLen, key.c_str(), false);
  FUZZ_CHECK(plain != nullptr || len == 0);
  if (plain == nullptr) return 0;
  FUZZ_CHECK(outLen == len);
  std::string deciphered = take(plain, outLen);

  std::string filled = in + std::string((8 - in.size() % 8) % 8, '\0');
  int filledLen = -1;
  std::string wholeBlocks = take(zp_decrypt_data(filled.data(), static_cast<int>(filled.size()),
                                                 &filledLen, key.c_str(), false),
                                 static_cast<int>(filled.size()));
  FUZZ_CHECK(wholeBlocks.compare(0, deciphered.size(), deciphered) == 0);

  int backLen = -1;
  std::string back = take(zp_encrypt_data(wholeBlocks.data(), static_cast<int>(wholeBlocks.size()),
                                          &backLen, key.c_str(), false),
                          static_cast<int>(wholeBlocks.size()));
  FUZZ_CHECK(backLen == static_cast<int>(filled.size()));
  FUZZ_CHECK(back == filled);

  const std::string folder = fuzz::scratch() + "des/";
  FUZZ_CHECK(std::filesystem::create_directories(folder) || std::filesystem::exists(folder));
  FUZZ_CHECK(fuzz::writeFile(folder + "in", in));
  FUZZ_CHECK(zp_decrypt_file((folder + "in").c_str(), (folder + "out").c_str(), key.c_str(),
                             false));
  FUZZ_CHECK(fuzz::readFile(folder + "out") == deciphered);
  fuzz::removeTree(folder);
  return 0;
}
