// DES (FIPS 46-3), ECB, zero fill. Bits are numbered as the standard numbers them: bit 1 is the
// most significant bit of the first byte, for keys and data alike, so that a block is a big-endian
// 64-bit integer and the standard's tables apply to it unchanged.
#include "zephane/des.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zephane/files.h"

namespace {

// clang-format off
constexpr std::array<uint8_t, 64> kInitialPerm = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::array<uint8_t, 64> kFinalPerm = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr std::array<uint8_t, 32> kRoundPerm = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                                26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                                3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

// Permuted choice 1 drops the eight parity bits (8, 16, ..., 64) of the key.
constexpr std::array<uint8_t, 56> kKeyPerm1 = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::array<uint8_t, 48> kKeyPerm2 = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::array<uint8_t, 16> kKeyShifts = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};
// clang-format on

// Output bit i (1-based, from the top of an outBits-wide value) is input bit table[i-1] (1-based,
// from the top of an inBits-wide value).
template <size_t N>
constexpr uint64_t permute(uint64_t in, int inBits, const std::array<uint8_t, N>& table) {
  uint64_t out = 0;
  for (uint8_t from : table) out = (out << 1) | ((in >> (inBits - from)) & 1);
  return out;
}

// The S-boxes merged with the round permutation: entry [box][six input bits] is the box's four
// output bits already placed where the permutation sends them, so a round is eight lookups.
using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable makeSpTable() {
  SpTable sp{};
  for (int box = 0; box < 8; ++box) {
    for (int six = 0; six < 64; ++six) {
      int row = ((six >> 4) & 2) | (six & 1);
      int column = (six >> 1) & 15;
      uint64_t placed = uint64_t{kSBoxes[box][row * 16 + column]} << (28 - 4 * box);
      sp[box][six] = static_cast<uint32_t>(permute(placed, 32, kRoundPerm));
    }
  }
  return sp;
}

constexpr SpTable kSp = makeSpTable();

using Subkeys = std::array<uint64_t, 16>;  // 48 bits each

Subkeys expandKey(const char* keyText) {
  unsigned char key[8] = {};
  if (keyText) {
    for (int i = 0; i < 8 && keyText[i] != '\0'; ++i)
      key[i] = static_cast<unsigned char>(keyText[i]);
  }
  uint64_t k = 0;
  for (unsigned char b : key) k = (k << 8) | b;
  uint64_t cd = permute(k, 64, kKeyPerm1);
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF;
  uint32_t d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
  Subkeys subkeys{};
  for (int round = 0; round < 16; ++round) {
    int s = kKeyShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
    d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
    subkeys[round] = permute((uint64_t{c} << 28) | d, 56, kKeyPerm2);
  }
  return subkeys;
}

uint32_t rotl(uint32_t v, int n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }

uint32_t feistel(uint32_t r, uint64_t subkey) {
  uint32_t f = 0;
  for (int box = 0; box < 8; ++box) {
    // The expansion gives box b the six bits 4b .. 4b+5 of R (bit 0 meaning bit 32): rotate the
    // first of them to the top and take six.
    uint32_t six = rotl(r, (4 * box + 31) % 32) >> 26;
    uint32_t k = static_cast<uint32_t>(subkey >> (42 - 6 * box)) & 0x3F;
    f ^= kSp[box][six ^ k];
  }
  return f;
}

void cryptBlock(const Subkeys& subkeys, bool decipher, const unsigned char in[8],
                unsigned char out[8]) {
  uint64_t block = 0;
  for (int i = 0; i < 8; ++i) block = (block << 8) | in[i];
  block = permute(block, 64, kInitialPerm);
  uint32_t l = static_cast<uint32_t>(block >> 32);
  uint32_t r = static_cast<uint32_t>(block);
  for (int round = 0; round < 16; ++round) {
    uint32_t next = l ^ feistel(r, subkeys[decipher ? 15 - round : round]);
    l = r;
    r = next;
  }
  block = permute((uint64_t{r} << 32) | l, 64, kFinalPerm);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(block);
    block >>= 8;
  }
}

// Enciphering rounds the length up to whole blocks; deciphering keeps the input length and
// treats a short last block (a damaged input) as zero-filled, writing back only its own bytes.
void* cryptData(const void* src, int len, int* outLen, const char* key, bool flag, bool decipher) {
  if (flag) return nullptr;
  int inLen = (src == nullptr || len < 0) ? 0 : len;
  if (!decipher && inLen > INT32_MAX - 7) return nullptr;  // its enciphered length has no int
  int resultLen = decipher ? inLen : (inLen + 7) / 8 * 8;
  auto* result = static_cast<unsigned char*>(std::malloc(resultLen > 0 ? resultLen : 1));
  if (!result) return nullptr;
  Subkeys subkeys = expandKey(key);
  const auto* in = static_cast<const unsigned char*>(src);
  for (int offset = 0; offset < inLen; offset += 8) {
    int take = inLen - offset < 8 ? inLen - offset : 8;
    unsigned char block[8] = {};
    std::memcpy(block, in + offset, take);
    unsigned char crypted[8];
    cryptBlock(subkeys, decipher, block, crypted);
    std::memcpy(result + offset, crypted, decipher ? take : 8);
  }
  if (outLen) *outLen = resultLen;
  return result;
}

bool cryptFile(const char* src, const char* dst, const char* key, bool flag, bool decipher) {
  void* data = nullptr;
  int size = 0;
  if (zp_file_read(src, &data, &size) < 0) return false;
  int outLen = 0;
  void* result = cryptData(data, size, &outLen, key, flag, decipher);
  std::free(data);
  zp_folder_make(dst);
  (void)zp_file_write(dst, result, result ? outLen : 0);
  std::free(result);
  return true;
}

}  // namespace

ZP_BEGIN_C

ZP_API void* zp_encrypt_data(const void* src, int len, int* out_len, const char* key, bool flag) {
  return cryptData(src, len, out_len, key, flag, false);
}

ZP_API void* zp_decrypt_data(const void* src, int len, int* out_len, const char* key, bool flag) {
  return cryptData(src, len, out_len, key, flag, true);
}

ZP_API bool zp_encrypt_file(const char* src, const char* dst, const char* key, bool flag) {
  return cryptFile(src, dst, key, flag, false);
}

ZP_API bool zp_decrypt_file(const char* src, const char* dst, const char* key, bool flag) {
  return cryptFile(src, dst, key, flag, true);
}

ZP_END_C
