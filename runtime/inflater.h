// The one gzip inflater of the library: a stream fed in pieces as they arrive (from a file, from
// the network, or all at once from memory), its output handed on in steps of a fixed size so
// that memory stays flat whatever the stream's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace zp {

// Accepts gzip streams only; zlib-wrapped or raw deflate input is a data error. Bytes after the
// end of the first gzip member are ignored. Not for several threads at once.
// The build decodes with isa-l where it found it, else with zlib. For a well-formed stream both
// give the same output and verdict; cut short, the same verdict, though isa-l may have given up
// to a few bytes less of the content by then. Both refuse the same headers and trailers at the
// same byte. On a damaged body they may find the fault some bytes apart, with other output
// before the verdict, so a cap or the end of the input may fall before the fault with one and
// after it with the other.
class Inflater {
 public:
  // Result codes, shared by every caller that reports an inflate result.
  static constexpr int kDataError = -3;     // the stream is damaged
  static constexpr int kNoInflater = -7;    // no inflater state (no memory for it)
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
  // input after a stop is ignored. Output is not held back for a later call: once the piece
  // holding the stream's end is fed, all of the content has come out. Returns code().
  int feed(const void* data, size_t length, const Output& out);
  // Releases the decoder's state. Returns code(), or kEndError when releasing failed on a
  // stream without an earlier error.
  int finish();

  int code() const { return code_; }      // 0 or one of the codes above
  bool ended() const { return ended_; }   // the stream's end was reached, its trailer matched
  bool full() const { return produced_ >= cap_ && !ended_; }
  bool refused() const { return refused_; }
  bool stopped() const { return ended_ || code_ != 0 || refused_ || produced_ >= cap_; }
  uint64_t produced() const { return produced_; }

 private:
  struct Decoder;  // the library's state, kept here so that callers need neither's header

  std::unique_ptr<Decoder> decoder_;
  int code_ = 0;
  bool ended_ = false;
  bool refused_ = false;
  uint64_t cap_;
  uint64_t produced_ = 0;
  size_t step_;
  std::unique_ptr<unsigned char[]> buffer_;
};

}  // namespace zp
