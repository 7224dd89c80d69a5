/*
 * Computes an MD5 digest incrementally. Input of any length is cut into 64-byte blocks, and each
 * block is folded into four running 32-bit words. Bytes that do not fill a block wait in a buffer
 * for the next call. Finishing pads through the same update path, so it changes the state and must
 * come last, once.
 */
#include "engine/update_md5.h"

#include <cstring>

namespace zpupdate {
namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must stay within 1 to 31, since a shift by 32 is undefined; the table above holds 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

Md5Stream::Md5Stream() : a_(0x67452301), b_(0xefcdab89), c_(0x98badcfe), d_(0x10325476) {}

void Md5Stream::block(const uint8_t* p) {
  uint32_t m[16];
  // Assembled byte by byte, lowest first, so host byte order and alignment do not matter: 01 02 03
  // 04 gives 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
           uint32_t(p[i * 4 + 3]) << 24;
  uint32_t a = a_, b = b_, c = c_, d = d_;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // From here each round visits all 16 words in another order: i = 16, 17, 18 reads words 1,
      // 6, 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + m[g], kS[i]);
    a = t;
  }
  a_ += a;
  b_ += b;
  c_ += c;
  d_ += d;
}

void Md5Stream::update(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += length;
  if (used_ > 0) {
    size_t take = 64 - used_ < length ? 64 - used_ : length;
    memcpy(buffer_ + used_, p, take);
    used_ += take;
    p += take;
    length -= take;
    // Still a partial block: going on would hash unfilled bytes and reset used_.
    if (used_ < 64) return;
    block(buffer_);
    used_ = 0;
  }
  for (; length >= 64; p += 64, length -= 64) block(p);
  memcpy(buffer_, p, length);
  used_ = length;
}

std::string Md5Stream::finishHex() {
  // Taken before padding, because update() also counts the padding bytes in length_.
  uint64_t bits = length_ * 8;
  uint8_t pad = 0x80;
  update(&pad, 1);
  uint8_t zero = 0;
  while (used_ != 56) update(&zero, 1);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
  update(len, 8);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Low byte first: 0x67452301 prints as 01234567.
  for (uint32_t v : {a_, b_, c_, d_})
    for (int i = 0; i < 4; ++i) {
      uint8_t byte = uint8_t(v >> (8 * i));
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  return out;
}

}  // namespace zpupdate
