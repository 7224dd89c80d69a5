// The folder archive: N, D, name, gzip stream, record after record, nothing else.
//
// The reader takes archives from a server, so it trusts no field: names cannot leave the
// destination, lengths are checked against the bytes really left, and an entry reaches its file
// only after it inflated completely within its bound.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files_internal.h"
#include "runtime/gzip.h"
#include "zephane/compress.h"
#include "zephane/files.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An entry may inflate to at most this many times its stored length.
constexpr uint64_t kExpansionBound = 64;

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Writer {
  FILE* archive;
  bool failed = false;
};

void packFile(const char* base, const char* relative, void* context) {
  auto* w = static_cast<Writer*>(context);
  if (w->failed || !relative) return;
  std::string path = std::string(base) + relative;
  void* raw = nullptr;
  int size = 0;
  if (zp_file_read(path.c_str(), &raw, &size) <= 0) {
    std::free(raw);
    return;
  }
  std::unique_ptr<void, decltype(&std::free)> data(raw, &std::free);
  // Twice the size holds every stream but those of files of a few bytes, whose gzip header
  // outgrows them; those get the room they need instead of being left out.
  uLong bound = compressBound(static_cast<uLong>(size)) + 32;
  uint64_t cap = std::max<uint64_t>(uint64_t{2} * static_cast<uint64_t>(size), bound);
  if (cap > INT_MAX) cap = INT_MAX;
  std::vector<unsigned char> packed(cap);
  int packedLen = static_cast<int>(cap);
  if (zp_zip_compress_data(data.get(), size, packed.data(), &packedLen) != 0) return;
  // Readers refuse an entry that inflates past 64 times its stored length. A file that compresses
  // better than that (long runs of one byte) gets zero bytes after its stream, which readers pass
  // over (and the gzip tool too), so that it still arrives.
  uint64_t needed = (static_cast<uint64_t>(size) + kExpansionBound - 1) / kExpansionBound;
  if (needed > static_cast<uint64_t>(packedLen)) {
    packed.resize(needed, 0);
    packedLen = static_cast<int>(needed);
  }

  size_t nameLen = std::strlen(relative);
  unsigned char header[8];
  putLe32(header, static_cast<uint32_t>(nameLen));
  putLe32(header + 4, static_cast<uint32_t>(packedLen));
  bool ok = std::fwrite(header, 1, 8, w->archive) == 8 &&
            std::fwrite(relative, 1, nameLen, w->archive) == nameLen &&
            std::fwrite(packed.data(), 1, packedLen, w->archive) == static_cast<size_t>(packedLen);
  if (!ok) w->failed = true;
}

// A name may only lead below the destination: no root, no drive, no way up, and no NUL that would
// cut the path short somewhere else.
bool safeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

ZP_BEGIN_C

ZP_API int zp_zip_compress_folder(const char* folder, const char* archive_path) {
  if (!folder || !archive_path) return 0;
  File archive(std::fopen(archive_path, "wb"));
  if (!archive) return 0;
  Writer writer{archive.get()};
  (void)zp_folder_scan(folder, packFile, nullptr, &writer);
  long size = std::ftell(archive.get());
  bool ok = !writer.failed && size >= 0 && size <= INT_MAX;
  ok = std::fclose(archive.release()) == 0 && ok;
  if (!ok) {
    // A half-written archive would unpack as if its last files never existed.
    std::remove(archive_path);
    return 0;
  }
  return static_cast<int>(size);
}

ZP_API int zp_zip_decompress_folder(const char* archive_path, const char* dest) {
  if (!archive_path || !dest) return 0;
  // A regular file only: the size taken here bounds every length in it, and a pipe or device
  // named by mistake would stall the reader.
  long long end = 0;
  int fd = zp::openForReading(archive_path, &end);
  File archive(fd >= 0 ? ::fdopen(fd, "rb") : nullptr);
  if (!archive) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  if (end <= 0) return 0;

  uint64_t left = static_cast<uint64_t>(end);
  int64_t total = 0;
  std::string name;
  while (left >= 8) {
    unsigned char header[8];
    if (std::fread(header, 1, 8, archive.get()) != 8) break;
    left -= 8;
    uint32_t nameLen = getLe32(header);
    uint32_t dataLen = getLe32(header + 4);
    if (nameLen == 0) break;
    // A record cut short by the end of the archive is never written.
    if (uint64_t{nameLen} + dataLen > left) break;
    name.resize(nameLen);
    if (std::fread(name.data(), 1, nameLen, archive.get()) != nameLen) break;
    left -= uint64_t{nameLen} + dataLen;
    long dataEnd = std::ftell(archive.get());
    if (dataEnd < 0) break;
    dataEnd += static_cast<long>(dataLen);

    if (safeName(name)) {
      std::string target = std::string(dest) + name;
      zp_folder_make(target.c_str());
      zp::gzip::ReplacementFile file(target);
      bool created = file.open();
      uint64_t limit = std::min<uint64_t>(kExpansionBound * dataLen, INT_MAX);
      zp::gzip::StreamResult res =
          zp::gzip::inflateStream(archive.get(), dataLen, limit, limit, created ? &file : nullptr);
      // Only an entry that inflated completely within its bound reaches its file.
      if (res.code == 0 && res.ended && res.produced <= limit) {
        if (created) (void)file.commit();
        total = std::min<int64_t>(total + static_cast<int64_t>(res.produced), INT_MAX);
      }
    }
    // Whatever of the data was not read (a skipped entry, bytes after its stream) is passed over.
    if (std::fseek(archive.get(), dataEnd, SEEK_SET) != 0) break;
  }
  return static_cast<int>(total);
}

ZP_END_C
