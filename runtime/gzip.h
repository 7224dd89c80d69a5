// Helpers shared by the single-file package and the folder archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zp::gzip {

// Inflates the gzip stream in src into dst (capacity cap). Returns 0, -3 (data error), -7 (no
// inflater), -8 (other inflate error) or -9 (state missing at the end); *produced and *ended
// (stream end reached, trailer checked) are set on 0. Stops without error when dst is full or src
// is used up; bytes after the stream are ignored.
[[nodiscard]] int inflateInto(const void* src, size_t srcLen, void* dst, size_t cap,
                              size_t* produced, bool* ended);

enum class WriteResult { kOk, kCannotCreate, kShort };

// New content for path, written under a fresh name beside it and renamed over it by commit()
// once every byte is on disk: path holds either its earlier content or all of the new one, never
// a part. A file it replaces lends its permissions. Without a successful commit() the fresh file
// is removed again. Parent folders are not made.
class ReplacementFile {
 public:
  explicit ReplacementFile(std::string path) : path_(std::move(path)) {}
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  [[nodiscard]] bool open();                 // false when no file can be created beside path
  void write(const void* data, size_t len);  // a failure is kept and reported by commit()
  [[nodiscard]] WriteResult commit();

 private:
  std::string path_;
  std::string temp_;
  FILE* file_ = nullptr;
  bool failed_ = false;
};

[[nodiscard]] WriteResult replaceFile(const std::string& path, const void* data, size_t len);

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
                                         ReplacementFile* out);

}  // namespace zp::gzip
