// MD5 over bytes that arrive in pieces, so a package's digest is known the moment its last byte
// has been written, without reading the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zpupdate {

class Md5Stream {
 public:
  Md5Stream();
  void update(const void* data, size_t length);
  // The digest as 32 uppercase hexadecimal digits; the stream is finished afterwards.
  std::string finishHex();

 private:
  void block(const uint8_t* p);
  uint32_t a_, b_, c_, d_;
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  size_t used_ = 0;
};

}  // namespace zpupdate
