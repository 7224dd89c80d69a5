// The one gzip inflater of the library: a stream fed in pieces as they arrive (from a file, from
// the network, or all at once from memory), its output handed on in steps of a fixed size so
// that memory stays flat whatever the stream's length.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zp {

// Accepts gzip streams only (window bits 31); zlib-wrapped or raw deflate input is a data error.
// Bytes after the stream's end are ignored. Not for several threads at once.
class Inflater {
 public:
  // Result codes, shared by every caller that reports an inflate result.
  static constexpr int kDataError = -3;     // the stream is damaged
  static constexpr int kNoInflater = -7;    // no inflater state (zlib or memory missing)
  static constexpr int kInflateError = -8;  // any other inflate error
  static constexpr int kEndError = -9;      // the state could not be released at the end

  static constexpr size_t kDefaultStep = 256 * 1024;

  // Receives each piece of output; false stops the inflater (refused()).
  using Output = std::function<bool(const unsigned char* data, size_t length)>;

  // At most cap bytes come out in all: the inflater stops there without an error (full()), so a
  // caller that wants to tell "exactly n" from "longer" passes n + 1. Output comes in pieces of
  // at most step bytes.
  explicit Inflater(uint64_t cap = UINT64_MAX, size_t step = kDefaultStep);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates data until it is used up or the inflater stops (stream end, error, cap, refusal);
  // input after a stop is ignored. Returns code().
  int feed(const void* data, size_t length, const Output& out);
  // Releases zlib's state. Returns code(), or kEndError when releasing failed on a stream
  // without an earlier error.
  int finish();

  int code() const { return code_; }      // 0 or one of the codes above
  bool ended() const { return ended_; }   // the stream's end was reached, its trailer matched
  bool full() const { return produced_ >= cap_ && !ended_; }
  bool refused() const { return refused_; }
  bool stopped() const { return ended_ || code_ != 0 || refused_ || produced_ >= cap_; }
  uint64_t produced() const { return produced_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
  int code_ = 0;
  bool ended_ = false;
  bool refused_ = false;
  uint64_t cap_;
  uint64_t produced_ = 0;
  size_t step_;
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace zp
