// Helpers shared by the single-file package and the folder archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/file_kit.h"

namespace zp::gzip {

// Inflates the gzip stream in src into dst (capacity cap). Returns 0 or an Inflater code: -3
// (data error), -7 (no inflater), -8 (other inflate error) or -9 (state missing at the end).
// *produced and *ended (stream end reached, trailer checked) are set on 0. Stops without error
// when dst is full or src is used up; bytes after the stream are ignored.
[[nodiscard]] int inflateInto(const void* src, size_t srcLen, void* dst, size_t cap,
                              size_t* produced, bool* ended);

struct StreamResult {
  int code = 0;           // 0, -3 data error, -7 no inflater, -8 other inflate or read error
  uint64_t produced = 0;  // bytes that came out; one more than keep when the content is longer
  uint64_t consumed = 0;  // bytes read from the input file
  bool ended = false;     // the stream's end was reached and its trailer matched
};

// Inflates the gzip stream at in's current position, reading at most inLimit bytes, in steps of a
// few hundred KiB so that memory stays flat whatever the size. The first keep bytes of output go
// to out (when not NULL); the rest is only counted. Stops at the stream's end, at an error, when
// the input is used up, or as soon as more than limit (at least keep) bytes came out.
[[nodiscard]] StreamResult inflateStream(FILE* in, uint64_t inLimit, uint64_t keep, uint64_t limit,
                                         AtomicFile* out);

// What reading a file once as a package gave.
struct PackResult {
  bool ok = false;          // the whole file was read and, with an out file, every byte written
  int readError = 0;        // errno when the file could not be opened or read whole
  bool writeFailed = false; // out refused a write (its error() tells why)
  uint64_t size = 0;        // the file's bytes
  uint64_t packedSize = 0;  // the package's bytes: the gzip stream, or the file itself
  std::string fileDigest;   // MD5 of the file, 32 upper-case hex digits
  std::string packedDigest; // MD5 of the package
};

// Reads the regular file at path once, in steps (memory stays flat for files of any size), and
// makes its package: with gzip the stream zp_zip_compress_file makes (the same parameters, so the
// same bytes), without it the file itself. Both digests come from that one read. The package goes
// to out when it is given (open, and left for the caller to commit); without out only the digests
// and sizes are worked out. A file that changes size while it is read counts as unreadable (EIO).
[[nodiscard]] PackResult packFile(const char* path, bool gzip, AtomicFile* out);

}  // namespace zp::gzip
