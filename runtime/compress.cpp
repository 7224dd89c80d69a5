// gzip streams through zlib and the single-file package.
#include "zephane/compress.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_system.h"
#include "runtime/files_internal.h"
#include "runtime/file_kit.h"
#include "runtime/gzip.h"
#include "runtime/inflater.h"
#include "runtime/md5_internal.h"
#include "zephane/files.h"
#include "runtime/barrier.h"

namespace zp::gzip {
namespace {

constexpr size_t kStep = 256 * 1024;

}  // namespace

int inflateInto(const void* src, size_t srcLen, void* dst, size_t cap, size_t* produced,
                bool* ended) {
  auto* out = static_cast<unsigned char*>(dst);
  Inflater inflater(dst ? cap : 0);
  size_t at = 0;
  inflater.feed(src, src ? srcLen : 0, [&](const unsigned char* data, size_t length) {
    std::memcpy(out + at, data, length);
    at += length;
    return true;
  });
  int code = inflater.finish();
  if (code != 0) return code;
  *produced = at;
  *ended = inflater.ended();
  return 0;
}

StreamResult inflateStream(FILE* in, uint64_t inLimit, uint64_t keep, uint64_t limit,
                           AtomicFile* out) {
  StreamResult res;
  // One byte beyond the limit tells longer content from content of exactly that length, and lets
  // the inflater go on to check the trailer when the content is exactly that long.
  Inflater inflater(std::max(keep, limit) + 1, kStep);
  std::unique_ptr<unsigned char[]> inBuf(new (std::nothrow) unsigned char[kStep]);
  if (!inBuf || inflater.code() != 0) {
    res.code = Inflater::kNoInflater;
    return res;
  }
  auto keepOutput = [&](const unsigned char* data, size_t length) {
    uint64_t before = inflater.produced() - length;
    if (out && before < keep) {
      out->write(data, static_cast<size_t>(std::min<uint64_t>(length, keep - before)));
    }
    return true;
  };
  while (!inflater.stopped()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kStep, inLimit - res.consumed));
    size_t got = want > 0 ? std::fread(inBuf.get(), 1, want, in) : 0;
    if (got == 0) {
      if (want > 0 && std::ferror(in)) res.code = Inflater::kInflateError;
      break;  // input used up before the stream's end
    }
    res.consumed += got;
    inflater.feed(inBuf.get(), got, keepOutput);
  }
  int code = inflater.finish();
  if (res.code == 0) res.code = code;
  res.produced = inflater.produced();
  res.ended = inflater.ended();
  return res;
}

}  // namespace zp::gzip

namespace {

using zp::AtomicFile;

// The one set of deflate parameters: packages stay byte-identical with any build of this zlib.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
constexpr int kWindowBits = 31;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;

// zlib writes the build's own system into the gzip header (3 on Unix, 10 on Windows), which would
// give the same file different package names on different makers' machines. Every package says
// Unix, as those made before the maker ran anywhere else did.
constexpr int kHeaderSystem = 3;

// Starts a gzip deflate stream; header is kept by zlib until the header is written, so it must
// live as long as the stream.
bool startDeflate(z_stream* zs, gz_header* header) {
  if (deflateInit2(zs, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  *header = gz_header{};
  header->os = kHeaderSystem;
  if (deflateSetHeader(zs, header) != Z_OK) {
    deflateEnd(zs);
    return false;
  }
  return true;
}

class Deflater {
 public:
  Deflater() { ok_ = startDeflate(&zs_, &header_); }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  gz_header header_{};
  bool ok_ = false;
};

}  // namespace

namespace zp::gzip {

PackResult packFile(const char* path, bool gzip, AtomicFile* out) {
  PackResult res;
  long long expected = 0;
  errno = 0;
  UniqueFd fd(openForReading(path, &expected));
  if (!fd.valid()) {
    res.readError = errno != 0 ? errno : EINVAL;  // EINVAL: not a regular file
    return res;
  }
  platformReadSequentially(fd.get());
  std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[kStep]);
  std::unique_ptr<unsigned char[]> packed(gzip ? new (std::nothrow) unsigned char[kStep]
                                               : nullptr);
  Deflater deflater;
  if (!in || (gzip && (!packed || !deflater.ok()))) {
    res.readError = ENOMEM;
    return res;
  }
  Md5 fileMd5, packedMd5;
  // A plain package is the file itself: its digest is the file's, worked out once.
  auto emit = [&](const unsigned char* data, size_t length) {
    if (gzip) packedMd5.update(data, length);
    res.packedSize += length;
    if (out != nullptr && !out->write(data, length)) res.writeFailed = true;
  };
  // Drains the deflater with the given flush until it needs more input or the stream ended.
  auto drain = [&](int flush) {
    z_stream& zs = deflater.stream();
    int code;
    do {
      zs.next_out = packed.get();
      zs.avail_out = static_cast<uInt>(kStep);
      code = deflate(&zs, flush);
      if (code == Z_STREAM_ERROR) return false;
      emit(packed.get(), kStep - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
    return true;
  };
  for (;;) {
    ssize_t got = ::read(fd.get(), in.get(), kStep);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      res.readError = errno;
      return res;
    }
    if (got == 0) break;
    res.size += static_cast<uint64_t>(got);
    fileMd5.update(in.get(), static_cast<size_t>(got));
    if (!gzip) {
      emit(in.get(), static_cast<size_t>(got));
      continue;
    }
    z_stream& zs = deflater.stream();
    zs.next_in = in.get();
    zs.avail_in = static_cast<uInt>(got);
    if (!drain(Z_NO_FLUSH)) {
      res.readError = EIO;
      return res;
    }
  }
  if (gzip && !drain(Z_FINISH)) {
    res.readError = EIO;
    return res;
  }
  if (res.size != static_cast<uint64_t>(expected)) {
    res.readError = EIO;  // the file changed while it was read
    return res;
  }
  res.fileDigest = fileMd5.finishHex();
  res.packedDigest = gzip ? packedMd5.finishHex() : res.fileDigest;
  res.ok = !res.writeFailed;
  return res;
}

}  // namespace zp::gzip

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

// New content for path, all of it or none: the file keeps its earlier content on failure.
bool replaceFile(const char* path, const void* data, size_t len) {
  AtomicFile file;
  if (!file.open(path, AtomicFile::kKeepMode, AtomicFile::Folders::kExisting)) return false;
  file.write(data, len);
  return file.commit() == AtomicFile::Outcome::kOk;
}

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
  gz_header header{};
  if (!startDeflate(&zs, &header)) return -1;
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

static bool zipCompressFile(const char* src, const char* dst, int* out_size, int* out_result) {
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
    if (!replaceFile(dst, packed.get(), static_cast<size_t>(packedLen))) return false;
    result = packedLen;
    return packedLen > 0;
  }
  if (!replaceFile(dst, data.get(), static_cast<size_t>(read))) return false;
  result = 0;
  return false;
}

ZP_API bool zp_zip_compress_file(const char* src, const char* dst, int* out_size, int* out_result) {
  return zp::guard<bool>(false, [&] { return zipCompressFile(src, dst, out_size, out_result); });
}

// Both names are one entry point. For Windows GCC marks an exported definition nothrow and then
// finds its alias lacking that; they are one function, so the warning has nothing to say.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#endif
ZP_API bool zp_zip_compress_multifile(const char* src, const char* dst, int* out_size,
                                      int* out_result)
    __attribute__((alias("zp_zip_compress_file")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

static int zipDecompressFile(const char* src, const char* dst, int expected_size) {
  // Streamed in steps rather than read whole: memory stays flat for packages of any size, and the
  // result is the same.
  // Only a regular file is a package: a pipe or device named by mistake would stall the reader.
  long long sourceSize = 0;
  zp::UniqueFile in = zp::openRegularStream(src, &sourceSize);
  if (!in) return 4;
  int first = std::fgetc(in.get());
  if (first == EOF || std::ungetc(first, in.get()) == EOF) return 4;  // empty, or a folder
  const uint64_t keep = expected_size > 0 ? static_cast<uint64_t>(expected_size) : 0;
  // Content longer than expected is cut to the expected size, but the rest is still inflated (up
  // to a bound) so that the stream's checksum can tell a longer file from a damaged one.
  const uint64_t limit = keep + std::max<uint64_t>(keep, kVerifyBeyondExpected);
  // The data decides the result before the destination does: a damaged package reports -3 also
  // where no destination could have been made.
  AtomicFile file;
  AtomicFile* out = nullptr;
  // dst's missing folders are made only once the content is complete.
  if (dst && file.open(dst, AtomicFile::kKeepMode, AtomicFile::Folders::kAtCommit)) out = &file;
  zp::gzip::StreamResult res =
      zp::gzip::inflateStream(in.get(), UINT64_MAX, keep, limit, out);
  if (res.code != 0) return res.code;
  // Input used up before the stream's end and before the expected size (a truncated download):
  // installing it would leave a shortened file.
  if (!res.ended && res.produced <= keep) return -3;
  if (!out) return 2;
  switch (out->commit()) {
    case AtomicFile::Outcome::kOk:
      return 0;
    case AtomicFile::Outcome::kWriteFailed:
      return 1;
    case AtomicFile::Outcome::kNotOpen:
    case AtomicFile::Outcome::kRenameFailed:
      return 2;
  }
  return 2;
}

ZP_API int zp_zip_decompress_file(const char* src, const char* dst, int expected_size) {
  return zp::guard<int>(-7, [&] { return zipDecompressFile(src, dst, expected_size); });
}

ZP_END_C
