// Helpers shared by the single-file compressor and the folder archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zp::gzip {

// Inflates the gzip stream in src into dst (capacity cap). Returns 0, -3 (data error), -7 (no
// inflater), -8 (other inflate error) or -9 (state missing at the end); *produced and *ended
// (stream end reached, trailer checked) are set on 0. Stops without error when dst is full or src
// is used up; bytes after the stream are ignored.
[[nodiscard]] int inflateInto(const void* src, size_t srcLen, void* dst, size_t cap,
                              size_t* produced, bool* ended);

// Inflates into out, which grows as needed. true only when the stream ended within limit bytes;
// false for damaged or truncated data and for content longer than limit.
[[nodiscard]] bool inflateWhole(const void* src, size_t srcLen, size_t limit,
                                std::vector<unsigned char>* out);

enum class WriteResult { kOk, kCannotCreate, kShort };

// Writes data to a fresh file beside path and renames it over path once every byte is on disk,
// so path holds either its earlier content or all of the new; a file it replaces lends its
// permissions. Parent folders are not made.
[[nodiscard]] WriteResult replaceFile(const std::string& path, const void* data, size_t len);

}  // namespace zp::gzip
