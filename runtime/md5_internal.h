// MD5 over bytes that arrive in pieces, for the library's own streaming readers: a package's
// digest is known the moment its last byte has been written, without reading the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zp {

class Md5 {
 public:
  void update(const void* data, size_t size);
  // 32 upper-case hexadecimal digits of the digest into out[0..32], NUL included. The digest is
  // finished afterwards: start a new Md5 for new data.
  void finish(char* out);
  std::string finishHex();

 private:
  void blocks(const unsigned char* p, size_t n);

  uint32_t a_ = 0x67452301, b_ = 0xefcdab89, c_ = 0x98badcfe, d_ = 0x10325476;
  uint64_t length_ = 0;
  unsigned char pending_[64] = {};
};

}  // namespace zp
