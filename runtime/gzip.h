// Helpers shared by the single-file package and the folder archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

}  // namespace zp::gzip
