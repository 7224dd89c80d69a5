// The folder archive: N, D, name, gzip stream, record after record, nothing else.
//
// The reader takes archives from a server, so it trusts no field: names cannot leave the
// destination, lengths are checked against the bytes really left, and an entry reaches its file
// only after it inflated completely within its bound.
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

#include "platform/file_system.h"
#include "runtime/file_kit.h"
#include "runtime/files_internal.h"
#include "runtime/gzip.h"
#include "zephane/compress.h"
#include "zephane/files.h"
#include "runtime/barrier.h"

namespace {

using zp::AtomicFile;

// An entry may inflate to at most this many times its stored length.
constexpr uint64_t kExpansionBound = 64;
// Bounds on what one archive may ask of the reader: entries read (also skipped ones), a name's
// length (the engine's path limit) and its folder depth.
constexpr uint64_t kMaxEntries = 1 << 20;
constexpr uint32_t kMaxNameLength = 1023;
constexpr size_t kMaxDepth = 64;

// A name the reader will write: contained below the destination, within the length and depth
// bounds, and naming a file: one whose last part is empty or "." names a folder, which would be
// made for nothing.
bool acceptableName(const std::string& name) {
  if (name.size() > kMaxNameLength || !zp::isContainedRelativePath(name)) return false;
  const size_t slash = name.rfind('/');
  const std::string_view last = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.empty() || last == ".") return false;
  size_t depth = static_cast<size_t>(std::count(name.begin(), name.end(), '/')) +
                 static_cast<size_t>(std::count(name.begin(), name.end(), '\\'));
  return depth <= kMaxDepth;
}

uint32_t getLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Adds the record of one file; a file that cannot be read or compressed is left out.
void packFile(const std::string& path, const std::string& relative,
              zp::ArchiveRecordWriter* archive) {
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
  archive->add(relative, std::string_view(reinterpret_cast<const char*>(packed.data()),
                                          static_cast<size_t>(packedLen)));
}

}  // namespace

ZP_BEGIN_C

static int zipCompressFolder(const char* folder, const char* archive_path) {
  if (!folder || !archive_path) return 0;
  zp::ArchiveRecordWriter archive;
  if (!archive.open(archive_path, AtomicFile::Folders::kExisting)) return 0;
  if (*folder) {
    zp::walkFolder(folder, [&](const std::string& relative, const std::string& full, uint64_t) {
      // The folder walk of the C interface hands a one-byte name over without its relative path;
      // such a file stays out, as it always did.
      if (relative.size() > 1) packFile(full, relative, &archive);
      return !archive.failed();
    });
  }
  const uint64_t size = archive.size();
  if (archive.failed() || size > INT_MAX) {
    // A half-written archive would unpack as if its last files never existed: none is left at
    // the name, also no earlier one.
    archive.abandon();
    (void)platformRemove(archive_path);
    return 0;
  }
  return archive.finish() ? static_cast<int>(size) : 0;
}

ZP_API int zp_zip_compress_folder(const char* folder, const char* archive_path) {
  return zp::guard<int>(0, [&] { return zipCompressFolder(folder, archive_path); });
}

static int zipDecompressFolder(const char* archive_path, const char* dest) {
  if (!archive_path || !dest) return 0;
  // A regular file only: the size taken here bounds every length in it, and a pipe or device
  // named by mistake would stall the reader.
  long long end = 0;
  zp::UniqueFile archive = zp::openRegularStream(archive_path, &end);
  if (!archive || end <= 0) return 0;

  uint64_t left = static_cast<uint64_t>(end);
  int64_t total = 0;
  std::string name;
  // The destination is the caller's; every folder below it waits until its entry is complete.
  zp_folder_make(dest);
  for (uint64_t entries = 0; left >= 8 && entries < kMaxEntries; ++entries) {
    unsigned char header[8];
    if (std::fread(header, 1, 8, archive.get()) != 8) break;
    left -= 8;
    uint32_t nameLen = getLe32(header);
    uint32_t dataLen = getLe32(header + 4);
    if (nameLen == 0) break;
    // A record cut short by the end of the archive is never written.
    if (uint64_t{nameLen} + dataLen > left) break;
    long dataEnd = std::ftell(archive.get());
    if (dataEnd < 0) break;
    dataEnd += static_cast<long>(uint64_t{nameLen} + dataLen);
    left -= uint64_t{nameLen} + dataLen;
    // A name past the bound is not even read: it is passed over with its data.
    bool readable = nameLen <= kMaxNameLength;
    if (readable) {
      name.resize(nameLen);
      if (std::fread(name.data(), 1, nameLen, archive.get()) != nameLen) break;
    }

    // A name may only lead below the destination: no root, no drive, no way up, and no NUL that
    // would cut the path short somewhere else.
    if (readable && acceptableName(name)) {
      std::string target = std::string(dest) + name;
      // The entry's folders are made only once its data inflated whole: a damaged entry leaves
      // nothing behind.
      AtomicFile file;
      bool created = file.open(target, AtomicFile::kKeepMode, AtomicFile::Folders::kAtCommit);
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

ZP_API int zp_zip_decompress_folder(const char* archive_path, const char* dest) {
  return zp::guard<int>(0, [&] { return zipDecompressFolder(archive_path, dest); });
}

ZP_END_C
