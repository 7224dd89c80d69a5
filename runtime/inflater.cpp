#include "runtime/inflater.h"

#include <algorithm>
#include <climits>
#include <new>

namespace zp {

Inflater::Inflater(uint64_t cap, size_t step)
    : cap_(cap), step_(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(step, cap)))) {
  buffer_.reset(new (std::nothrow) unsigned char[step_]);
  if (!buffer_ || inflateInit2(&zs_, 31) != Z_OK) {
    code_ = kNoInflater;
    return;
  }
  ready_ = true;
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(&zs_);
}

int Inflater::feed(const void* data, size_t length, const Output& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (ready_ && length > 0 && !stopped()) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
    zs_.next_in = const_cast<Bytef*>(in);
    zs_.avail_in = piece;
    while (zs_.avail_in > 0 && !stopped()) {
      const size_t space = static_cast<size_t>(std::min<uint64_t>(step_, cap_ - produced_));
      zs_.next_out = buffer_.get();
      zs_.avail_out = static_cast<uInt>(space);
      int r = inflate(&zs_, Z_NO_FLUSH);
      const size_t got = space - zs_.avail_out;
      produced_ += got;
      // What came out is handed on before the verdict: a caller may count or keep it either way.
      if (got > 0 && !out(buffer_.get(), got)) refused_ = true;
      if (r == Z_STREAM_END) {
        ended_ = true;
      } else if (r == Z_DATA_ERROR) {
        code_ = kDataError;
      } else if (r == Z_BUF_ERROR) {
        if (got == 0) break;  // no progress possible with what there is
      } else if (r != Z_OK) {
        code_ = kInflateError;
      }
    }
    const size_t used = piece - zs_.avail_in;
    in += used;
    length -= used;
    if (zs_.avail_in > 0) break;  // stopped, or stuck
  }
  return code_;
}

int Inflater::finish() {
  if (!ready_) return code_;
  ready_ = false;
  if (inflateEnd(&zs_) != Z_OK && code_ == 0) code_ = kEndError;
  return code_;
}

}  // namespace zp
