// gzip streams through zlib and the single-file package.
#include "zephane/compress.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "runtime/gzip.h"
#include "zephane/files.h"

namespace zp::gzip {

int inflateInto(const void* src, size_t srcLen, void* dst, size_t cap, size_t* produced,
                bool* ended) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return -7;
  // One call takes as much as the buffers allow: inflate only returns early for the stream's end,
  // an error, or an empty input or output, so the result is the same as with any smaller step.
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  zs.avail_in = src ? static_cast<uInt>(std::min<size_t>(srcLen, UINT_MAX)) : 0;
  zs.next_out = static_cast<Bytef*>(dst);
  zs.avail_out = dst ? static_cast<uInt>(std::min<size_t>(cap, UINT_MAX)) : 0;
  int code = 0;
  bool streamEnd = false;
  while (zs.avail_out > 0 && zs.avail_in > 0) {
    int r = inflate(&zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      streamEnd = true;
      break;
    }
    if (r == Z_DATA_ERROR) {
      code = -3;
      break;
    }
    if (r != Z_OK) {
      code = -8;
      break;
    }
  }
  if (inflateEnd(&zs) != Z_OK && code == 0) code = -9;
  if (code != 0) return code;
  *produced = zs.total_out;
  *ended = streamEnd;
  return 0;
}

bool inflateWhole(const void* src, size_t srcLen, size_t limit, std::vector<unsigned char>* out) {
  out->clear();
  if (!src || srcLen == 0 || srcLen > UINT_MAX) return false;
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return false;
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  zs.avail_in = static_cast<uInt>(srcLen);
  // One byte of room beyond the limit tells content of exactly limit bytes from longer content.
  const size_t room = limit + 1;
  size_t produced = 0;
  bool complete = false;
  for (;;) {
    if (produced == out->size()) {
      if (out->size() >= room) break;
      size_t grown = std::max<size_t>({out->size() * 2, srcLen * 4, 64 * 1024});
      out->resize(std::min({grown, room, size_t{UINT_MAX}}));
      if (produced == out->size()) break;
    }
    zs.next_out = out->data() + produced;
    zs.avail_out = static_cast<uInt>(out->size() - produced);
    int r = inflate(&zs, Z_NO_FLUSH);
    produced = zs.total_out;
    if (r == Z_STREAM_END) {
      complete = produced <= limit;
      break;
    }
    // Anything but progress with room left to fill is the end: an error, or input used up.
    if (r != Z_OK || zs.avail_out > 0) break;
  }
  inflateEnd(&zs);
  out->resize(complete ? produced : 0);
  return complete;
}

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::atomic<unsigned> tempCounter{0};

}  // namespace

WriteResult replaceFile(const std::string& path, const void* data, size_t len) {
  std::string temp;
  std::unique_ptr<FILE, FileCloser> file;
  // "x" refuses an existing name, so a leftover from a killed run is never written into.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp = path + ".zptmp" + std::to_string(tempCounter.fetch_add(1));
    file.reset(std::fopen(temp.c_str(), "wbx"));
    if (!file && errno != EEXIST) break;
  }
  if (!file) return WriteResult::kCannotCreate;
  bool whole = len == 0 || std::fwrite(data, 1, len, file.get()) == len;
  whole = std::fflush(file.get()) == 0 && whole;
  whole = std::fclose(file.release()) == 0 && whole;
  if (!whole) {
    std::remove(temp.c_str());
    return WriteResult::kShort;
  }
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    std::filesystem::permissions(temp, status.permissions(), ec);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return WriteResult::kCannotCreate;
  }
  return WriteResult::kOk;
}

}  // namespace zp::gzip

namespace {

using zp::gzip::WriteResult;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

// The one set of deflate parameters: packages stay byte-identical with any build of this zlib.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kWindowBits = 31;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

Block readWhole(const char* path, int* size) {
  void* data = nullptr;
  int n = zp_file_read(path, &data, size);
  if (n <= 0) {
    std::free(data);
    *size = n;
    return nullptr;
  }
  *size = n;
  return Block(static_cast<unsigned char*>(data));
}

}  // namespace

ZP_BEGIN_C

ZP_API int zp_zip_compress_data(const void* src, int src_len, void* dst, int* dst_len) {
  if (!src || src_len <= 0 || !dst_len) return -1;
  const uLong cap = (dst && *dst_len > 0) ? static_cast<uLong>(*dst_len) : 0;
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return -1;
  }
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  zs.avail_in = static_cast<uInt>(src_len);
  zs.next_out = static_cast<Bytef*>(dst);
  zs.avail_out = static_cast<uInt>(cap);
  while (zs.avail_in > 0) {
    if (zs.total_out >= cap) {
      int left = static_cast<int>(zs.avail_in);
      deflateEnd(&zs);
      return left;
    }
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK) {
      deflateEnd(&zs);
      return -1;
    }
  }
  for (;;) {
    int r = deflate(&zs, Z_FINISH);
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) {  // a full destination ends here with Z_BUF_ERROR
      deflateEnd(&zs);
      return -1;
    }
  }
  uLong total = zs.total_out;
  if (deflateEnd(&zs) != Z_OK) return -1;
  *dst_len = static_cast<int>(total);
  return 0;
}

ZP_API int zp_zip_decompress_data(const void* src, uint32_t src_len, void* dst, int* dst_len) {
  size_t cap = (dst_len && *dst_len > 0) ? static_cast<size_t>(*dst_len) : 0;
  size_t produced = 0;
  bool ended = false;
  int code = zp::gzip::inflateInto(src, src_len, dst, cap, &produced, &ended);
  if (code == 0 && dst_len) *dst_len = static_cast<int>(produced);
  return code;
}

ZP_API bool zp_zip_compress_file(const char* src, const char* dst, int* out_size, int* out_result) {
  int ignoredSize = 0;
  int ignoredResult = 0;
  int& size = out_size ? *out_size : ignoredSize;
  int& result = out_result ? *out_result : ignoredResult;
  int read = 0;
  Block data = readWhole(src, &read);
  size = 0;
  result = -1;
  if (!data || !dst) return false;
  size = read;

  // The stream must fit in twice the source; tiny files, whose header alone outgrows that, are
  // stored as they are and the caller records them as not compressed.
  int cap = read > INT_MAX / 2 ? INT_MAX : read * 2;
  Block packed(static_cast<unsigned char*>(std::malloc(cap)));
  int packedLen = cap;
  bool compressed = packed && zp_zip_compress_data(data.get(), read, packed.get(), &packedLen) == 0;

  zp_folder_make(dst);
  if (compressed) {
    if (zp::gzip::replaceFile(dst, packed.get(), packedLen) != WriteResult::kOk) return false;
    result = packedLen;
    return packedLen > 0;
  }
  if (zp::gzip::replaceFile(dst, data.get(), read) != WriteResult::kOk) return false;
  result = 0;
  return false;
}

// Both names are one entry point.
ZP_API bool zp_zip_compress_multifile(const char* src, const char* dst, int* out_size,
                                      int* out_result)
    __attribute__((alias("zp_zip_compress_file")));

ZP_API int zp_zip_decompress_file(const char* src, const char* dst, int expected_size) {
  int read = 0;
  Block data = readWhole(src, &read);
  if (!data) return 4;
  size_t cap = expected_size > 0 ? static_cast<size_t>(expected_size) : 0;
  // One byte of room beyond the expected size lets the inflater reach the trailer and check it
  // when the content is exactly as long as expected, and tells longer content from a stream that
  // was cut short.
  Block plain(static_cast<unsigned char*>(std::malloc(cap + 1)));
  if (!plain) return -8;
  size_t produced = 0;
  bool ended = false;
  int code = zp::gzip::inflateInto(data.get(), static_cast<size_t>(read), plain.get(), cap + 1,
                                   &produced, &ended);
  if (code != 0) return code;
  // A stream that ends before the expected size, without its end (a truncated download), would
  // install a shortened file: refuse it. Longer content is cut to the expected size.
  if (!ended && produced <= cap) return -3;
  produced = std::min(produced, cap);
  if (!dst) return 2;
  zp_folder_make(dst);
  switch (zp::gzip::replaceFile(dst, plain.get(), produced)) {
    case WriteResult::kOk:
      return 0;
    case WriteResult::kShort:
      return 1;
    case WriteResult::kCannotCreate:
      return 2;
  }
  return 2;
}

ZP_END_C
