// gzip streams through zlib and the single-file package.
#include "zephane/compress.h"

#include <unistd.h>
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

#include "runtime/files_internal.h"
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

namespace {

constexpr size_t kStep = 256 * 1024;

std::atomic<unsigned> tempCounter{0};

}  // namespace

ReplacementFile::~ReplacementFile() {
  if (file_) std::fclose(file_);
  if (!temp_.empty()) std::remove(temp_.c_str());
}

bool ReplacementFile::open() {
  // "x" refuses an existing name, so a leftover of a killed run is never written into.
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    std::string name = path_ + ".zptmp" + std::to_string(tempCounter.fetch_add(1));
    file_ = std::fopen(name.c_str(), "wbx");
    if (file_) temp_ = name;
    if (!file_ && errno != EEXIST) break;
  }
  return file_ != nullptr;
}

void ReplacementFile::write(const void* data, size_t len) {
  if (!file_ || failed_ || len == 0) return;
  if (std::fwrite(data, 1, len, file_) != len) failed_ = true;
}

WriteResult ReplacementFile::commit() {
  if (!file_) return WriteResult::kCannotCreate;
  bool whole = !failed_ && std::fflush(file_) == 0;
  whole = std::fclose(file_) == 0 && whole;
  file_ = nullptr;
  if (!whole) return WriteResult::kShort;  // the destructor removes the fresh file
  std::error_code ec;
  auto status = std::filesystem::status(path_, ec);
  if (!ec && std::filesystem::is_regular_file(status)) {
    std::filesystem::permissions(temp_, status.permissions(), ec);
  }
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) return WriteResult::kCannotCreate;
  temp_.clear();
  return WriteResult::kOk;
}

WriteResult replaceFile(const std::string& path, const void* data, size_t len) {
  ReplacementFile file(path);
  if (!file.open()) return WriteResult::kCannotCreate;
  file.write(data, len);
  return file.commit();
}

StreamResult inflateStream(FILE* in, uint64_t inLimit, uint64_t keep, uint64_t limit,
                           ReplacementFile* out) {
  StreamResult res;
  std::unique_ptr<unsigned char[], decltype(&std::free)> buffers(
      static_cast<unsigned char*>(std::malloc(2 * kStep)), &std::free);
  z_stream zs{};
  if (!buffers || inflateInit2(&zs, 31) != Z_OK) {
    res.code = -7;
    return res;
  }
  unsigned char* inBuf = buffers.get();
  unsigned char* outBuf = buffers.get() + kStep;
  // One byte beyond the limit tells longer content from content of exactly that length, and lets
  // the inflater go on to check the trailer when the content is exactly that long.
  const uint64_t room = std::max(keep, limit) + 1;
  while (!res.ended && res.produced < room) {
    if (zs.avail_in == 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kStep, inLimit - res.consumed));
      size_t got = want > 0 ? std::fread(inBuf, 1, want, in) : 0;
      if (got == 0) {
        if (want > 0 && std::ferror(in)) res.code = -8;
        break;  // input used up before the stream's end
      }
      res.consumed += got;
      zs.next_in = inBuf;
      zs.avail_in = static_cast<uInt>(got);
    }
    size_t space = static_cast<size_t>(std::min<uint64_t>(kStep, room - res.produced));
    zs.next_out = outBuf;
    zs.avail_out = static_cast<uInt>(space);
    int r = inflate(&zs, Z_NO_FLUSH);
    size_t got = space - zs.avail_out;
    if (out && res.produced < keep) {
      out->write(outBuf, static_cast<size_t>(std::min<uint64_t>(got, keep - res.produced)));
    }
    res.produced += got;
    if (r == Z_STREAM_END) {
      res.ended = true;
    } else if (r == Z_DATA_ERROR) {
      res.code = -3;
    } else if (r != Z_OK) {
      res.code = -8;
    }
    if (res.code != 0) break;
  }
  if (inflateEnd(&zs) != Z_OK && res.code == 0) res.code = -9;
  return res;
}

}  // namespace zp::gzip

namespace {

using zp::gzip::WriteResult;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The one set of deflate parameters: packages stay byte-identical with any build of this zlib.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kWindowBits = 31;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

constexpr uint64_t kVerifyBeyondExpected = 64 << 20;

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
  // Streamed in steps rather than read whole: memory stays flat for packages of any size, and the
  // result is the same.
  // Only a regular file is a package: a pipe or device named by mistake would stall the reader.
  long long sourceSize = 0;
  int fd = zp::openForReading(src, &sourceSize);
  File in(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
  if (!in) {
    if (fd >= 0) ::close(fd);
    return 4;
  }
  int first = std::fgetc(in.get());
  if (first == EOF || std::ungetc(first, in.get()) == EOF) return 4;  // empty, or a folder
  const uint64_t keep = expected_size > 0 ? static_cast<uint64_t>(expected_size) : 0;
  // Content longer than expected is cut to the expected size, but the rest is still inflated (up
  // to a bound) so that the stream's checksum can tell a longer file from a damaged one.
  const uint64_t limit = keep + std::max<uint64_t>(keep, kVerifyBeyondExpected);
  // The data decides the result before the destination does: a damaged package reports -3 also
  // where no destination could have been made.
  std::unique_ptr<zp::gzip::ReplacementFile> out;
  if (dst) {
    zp_folder_make(dst);
    out = std::make_unique<zp::gzip::ReplacementFile>(dst);
    if (!out->open()) out.reset();
  }
  zp::gzip::StreamResult res =
      zp::gzip::inflateStream(in.get(), UINT64_MAX, keep, limit, out.get());
  if (res.code != 0) return res.code;
  // Input used up before the stream's end and before the expected size (a truncated download):
  // installing it would leave a shortened file.
  if (!res.ended && res.produced <= keep) return -3;
  if (!out) return 2;
  switch (out->commit()) {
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
