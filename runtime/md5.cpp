/*
 * Computes MD5 digests of strings, files and data arriving in pieces, and returns them as
 * hexadecimal text. The exported calls each put a fresh hasher on the stack, feed it through
 * update and let digestText copy the result into malloc'd memory. Inside the hasher, update cuts
 * input of whatever length into 64-byte blocks and keeps the remainder in pending_, while blocks
 * folds them into the four state words. The byte count in length_ serves twice: its low six bits
 * give the fill of pending_, and finish appends the total as a bit count. Because finish feeds its
 * padding through update, it changes the state and can run once per digest.
 */
#include "zephane/md5.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_system.h"
#include "runtime/files_internal.h"
#include "runtime/md5_internal.h"
#include "runtime/barrier.h"

namespace zp {
namespace {

// s must stay within 1 to 31, since a shift by 32 is undefined for a 32-bit value; the rounds use
// 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline uint32_t load(const unsigned char* p) {
  uint32_t v;
  // memcpy also allows p at an unaligned address, which happens when update hashes straight from
  // the caller's memory. The bytes 61 62 63 80 load as 0x80636261.
  std::memcpy(&v, p, 4);  // the digest's words are little-endian, as this machine's are
  return v;
}

}  // namespace

// RFC 1321. The rounds are written out so that every shift and constant is an immediate; the
// compiler then keeps the whole state in registers, which is what makes a file digest run at
// disk speed.
void Md5::blocks(const unsigned char* p, size_t n) {
  uint32_t a = a_, b = b_, c = c_, d = d_;
  for (; n; --n, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load(p + 4 * i);
    // The state before the block is added back after its 64 steps, so each block's result chains
    // into the next.
    const uint32_t sa = a, sb = b, sc = c, sd = d;
// One step changes only w, and the calls rotate the four names so that the word just written is x_
// in the next step. The argument k carries the message word plus the step's constant, and sums
// wrap modulo 2^32.
#define ZP_MD5_STEP(f, w, x_, y, z, k, s) \
w += f(x_, y, z) + (k);                 \
w = rotl(w, s) + x_;
// G as the sum of its two disjoint halves: the half without x_ (the newest word) can be added
// while x_ is still being computed, which shortens the round's dependency chain.
#define ZP_MD5_STEP_G(w, x_, y, z, k, s) \
w += (k) + ((y) & ~(z));               \
w += (x_) & (z);                       \
w = rotl(w, s) + x_;
// Takes y's bit where x_ is 1 and z's where it is 0: a set bit gives z ^ y ^ z = y. This form
// needs no complement of x_.
#define F(x_, y, z) ((z) ^ ((x_) & ((y) ^ (z))))
#define H(x_, y, z) ((x_) ^ (y) ^ (z))
#define I(x_, y, z) ((y) ^ ((x_) | ~(z)))
    ZP_MD5_STEP(F, a, b, c, d, x[0] + 0xd76aa478, 7)
    ZP_MD5_STEP(F, d, a, b, c, x[1] + 0xe8c7b756, 12)
    ZP_MD5_STEP(F, c, d, a, b, x[2] + 0x242070db, 17)
    ZP_MD5_STEP(F, b, c, d, a, x[3] + 0xc1bdceee, 22)
    ZP_MD5_STEP(F, a, b, c, d, x[4] + 0xf57c0faf, 7)
    ZP_MD5_STEP(F, d, a, b, c, x[5] + 0x4787c62a, 12)
    ZP_MD5_STEP(F, c, d, a, b, x[6] + 0xa8304613, 17)
    ZP_MD5_STEP(F, b, c, d, a, x[7] + 0xfd469501, 22)
    ZP_MD5_STEP(F, a, b, c, d, x[8] + 0x698098d8, 7)
    ZP_MD5_STEP(F, d, a, b, c, x[9] + 0x8b44f7af, 12)
    ZP_MD5_STEP(F, c, d, a, b, x[10] + 0xffff5bb1, 17)
    ZP_MD5_STEP(F, b, c, d, a, x[11] + 0x895cd7be, 22)
    ZP_MD5_STEP(F, a, b, c, d, x[12] + 0x6b901122, 7)
    ZP_MD5_STEP(F, d, a, b, c, x[13] + 0xfd987193, 12)
    ZP_MD5_STEP(F, c, d, a, b, x[14] + 0xa679438e, 17)
    ZP_MD5_STEP(F, b, c, d, a, x[15] + 0x49b40821, 22)

    ZP_MD5_STEP_G(a, b, c, d, x[1] + 0xf61e2562, 5)
    ZP_MD5_STEP_G(d, a, b, c, x[6] + 0xc040b340, 9)
    ZP_MD5_STEP_G(c, d, a, b, x[11] + 0x265e5a51, 14)
    ZP_MD5_STEP_G(b, c, d, a, x[0] + 0xe9b6c7aa, 20)
    ZP_MD5_STEP_G(a, b, c, d, x[5] + 0xd62f105d, 5)
    ZP_MD5_STEP_G(d, a, b, c, x[10] + 0x02441453, 9)
    ZP_MD5_STEP_G(c, d, a, b, x[15] + 0xd8a1e681, 14)
    ZP_MD5_STEP_G(b, c, d, a, x[4] + 0xe7d3fbc8, 20)
    ZP_MD5_STEP_G(a, b, c, d, x[9] + 0x21e1cde6, 5)
    ZP_MD5_STEP_G(d, a, b, c, x[14] + 0xc33707d6, 9)
    ZP_MD5_STEP_G(c, d, a, b, x[3] + 0xf4d50d87, 14)
    ZP_MD5_STEP_G(b, c, d, a, x[8] + 0x455a14ed, 20)
    ZP_MD5_STEP_G(a, b, c, d, x[13] + 0xa9e3e905, 5)
    ZP_MD5_STEP_G(d, a, b, c, x[2] + 0xfcefa3f8, 9)
    ZP_MD5_STEP_G(c, d, a, b, x[7] + 0x676f02d9, 14)
    ZP_MD5_STEP_G(b, c, d, a, x[12] + 0x8d2a4c8a, 20)

    ZP_MD5_STEP(H, a, b, c, d, x[5] + 0xfffa3942, 4)
    ZP_MD5_STEP(H, d, a, b, c, x[8] + 0x8771f681, 11)
    ZP_MD5_STEP(H, c, d, a, b, x[11] + 0x6d9d6122, 16)
    ZP_MD5_STEP(H, b, c, d, a, x[14] + 0xfde5380c, 23)
    ZP_MD5_STEP(H, a, b, c, d, x[1] + 0xa4beea44, 4)
    ZP_MD5_STEP(H, d, a, b, c, x[4] + 0x4bdecfa9, 11)
    ZP_MD5_STEP(H, c, d, a, b, x[7] + 0xf6bb4b60, 16)
    ZP_MD5_STEP(H, b, c, d, a, x[10] + 0xbebfbc70, 23)
    ZP_MD5_STEP(H, a, b, c, d, x[13] + 0x289b7ec6, 4)
    ZP_MD5_STEP(H, d, a, b, c, x[0] + 0xeaa127fa, 11)
    ZP_MD5_STEP(H, c, d, a, b, x[3] + 0xd4ef3085, 16)
    ZP_MD5_STEP(H, b, c, d, a, x[6] + 0x04881d05, 23)
    ZP_MD5_STEP(H, a, b, c, d, x[9] + 0xd9d4d039, 4)
    ZP_MD5_STEP(H, d, a, b, c, x[12] + 0xe6db99e5, 11)
    ZP_MD5_STEP(H, c, d, a, b, x[15] + 0x1fa27cf8, 16)
    ZP_MD5_STEP(H, b, c, d, a, x[2] + 0xc4ac5665, 23)

    ZP_MD5_STEP(I, a, b, c, d, x[0] + 0xf4292244, 6)
    ZP_MD5_STEP(I, d, a, b, c, x[7] + 0x432aff97, 10)
    ZP_MD5_STEP(I, c, d, a, b, x[14] + 0xab9423a7, 15)
    ZP_MD5_STEP(I, b, c, d, a, x[5] + 0xfc93a039, 21)
    ZP_MD5_STEP(I, a, b, c, d, x[12] + 0x655b59c3, 6)
    ZP_MD5_STEP(I, d, a, b, c, x[3] + 0x8f0ccc92, 10)
    ZP_MD5_STEP(I, c, d, a, b, x[10] + 0xffeff47d, 15)
    ZP_MD5_STEP(I, b, c, d, a, x[1] + 0x85845dd1, 21)
    ZP_MD5_STEP(I, a, b, c, d, x[8] + 0x6fa87e4f, 6)
    ZP_MD5_STEP(I, d, a, b, c, x[15] + 0xfe2ce6e0, 10)
    ZP_MD5_STEP(I, c, d, a, b, x[6] + 0xa3014314, 15)
    ZP_MD5_STEP(I, b, c, d, a, x[13] + 0x4e0811a1, 21)
    ZP_MD5_STEP(I, a, b, c, d, x[4] + 0xf7537e82, 6)
    ZP_MD5_STEP(I, d, a, b, c, x[11] + 0xbd3af235, 10)
    ZP_MD5_STEP(I, c, d, a, b, x[2] + 0x2ad7d2bb, 15)
    ZP_MD5_STEP(I, b, c, d, a, x[9] + 0xeb86d391, 21)
#undef F
#undef H
#undef I
#undef ZP_MD5_STEP
#undef ZP_MD5_STEP_G
    a += sa;
    b += sb;
    c += sc;
    d += sd;
  }
  a_ = a;
  b_ = b;
  c_ = c;
  d_ = d;
}

void Md5::update(const void* bytes, size_t size) {
  auto data = static_cast<const unsigned char*>(bytes);
  // Read before length_ grows, because it must tell how many bytes already wait in pending_.
  size_t used = static_cast<size_t>(length_ & 63);
  length_ += size;
  if (used) {
    // With 60 bytes waiting and 10 arriving, take is 4: the block is completed and hashed, and the
    // other 6 start a new pending_.
    size_t take = 64 - used < size ? 64 - used : size;
    std::memcpy(pending_ + used, data, take);
    data += take;
    size -= take;
    // Still short of a block, so take was all of the input and nothing remains to copy.
    if (used + take < 64) return;
    blocks(pending_, 1);
  }
  size_t whole = size / 64;
  // Whole blocks are hashed where they lie, without passing through pending_.
  if (whole) blocks(data, whole);
  data += whole * 64;
  size -= whole * 64;
  if (size) std::memcpy(pending_, data, size);
}

void Md5::finish(char* out) {
  // Taken before the padding, which goes through update and would otherwise be counted as content.
  uint64_t bits = length_ * 8;
  static const unsigned char kPad[64] = {0x80};
  size_t used = static_cast<size_t>(length_ & 63);
  // Pads with 0x80 and zeros until 8 bytes of a block are left for the length. With 3 bytes used
  // it adds 53; with 60 used the length no longer fits, so it adds 60 and ends at 56 of the next
  // block.
  update(kPad, used < 56 ? 56 - used : 120 - used);
  unsigned char tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (8 * i));
  // These 8 bytes fill the last block, so update hashes it and the state words become final.
  update(tail, 8);
  static const char kHex[] = "0123456789ABCDEF";
  const uint32_t words[4] = {a_, b_, c_, d_};
  for (int i = 0; i < 16; ++i) {
    // Each word is written lowest byte first: 0x67452301 would come out as 01234567.
    unsigned byte = (words[i / 4] >> (8 * (i % 4))) & 0xFF;
    out[2 * i] = kHex[byte >> 4];
    out[2 * i + 1] = kHex[byte & 15];
  }
  out[32] = '\0';
}

std::string Md5::finishHex() {
  char out[33];
  finish(out);
  return out;
}

}  // namespace zp

namespace {

// The caller owns the returned text and releases it with free; a failed allocation gives null.
char* digestText(zp::Md5& md5) {
  char* out = static_cast<char*>(std::malloc(33));
  if (out) md5.finish(out);
  return out;
}

// Reads large enough that system calls cost nothing next to the hashing, small enough that the
// buffer stays in the processor's cache between the read and the hash.
constexpr size_t kReadChunk = 256 << 10;

}  // namespace

ZP_BEGIN_C

ZP_API char* zp_md5_of_string(const char* s) {
  zp::Md5 md5;
  // The terminating NUL is not hashed, and a null s gives the same digest as an empty string.
  if (s) md5.update(reinterpret_cast<const unsigned char*>(s), std::strlen(s));
  return digestText(md5);
}

static char* md5OfFile(const char* path) {
  long long size = 0;
  zp::UniqueFd fd(zp::openForReading(path, &size));
  if (!fd.valid()) return nullptr;
  platformReadSequentially(fd.get());
  // The file goes through a bounded buffer: the digest is the same as over the whole file held
  // at once, without a package-sized allocation.
  std::vector<unsigned char> buffer(kReadChunk);
  zp::Md5 md5;
  for (;;) {
    long long got = zp::readFull(fd.get(), buffer.data(), static_cast<long long>(buffer.size()));
    if (got <= 0) break;
    md5.update(buffer.data(), static_cast<size_t>(got));
    // A partly filled buffer ends the loop without another read. A file of exactly 512 KiB fills
    // it twice and needs a third read to find nothing left.
    if (got < static_cast<long long>(buffer.size())) break;
  }
  return digestText(md5);
}

ZP_API char* zp_md5_of_file(const char* path) {
  // Allocating the read buffer can throw, so the work runs inside guard, with nullptr passed as
  // its fallback.
  return zp::guard<char*>(nullptr, [&] { return md5OfFile(path); });
}

ZP_END_C
