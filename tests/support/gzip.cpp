#include "tests/support/gzip.h"

#include <gtest/gtest.h>

#include "zephane/compress.h"

std::string gzipOf(const std::string& data) {
  // Twice the input and a header's worth holds the stream of any input.
  std::string out(data.size() * 2 + 64, '\0');
  int len = static_cast<int>(out.size());
  EXPECT_EQ(0, zp_zip_compress_data(data.data(), static_cast<int>(data.size()), out.data(), &len));
  out.resize(static_cast<size_t>(len));
  return out;
}
