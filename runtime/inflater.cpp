#include "runtime/inflater.h"

#include <algorithm>
#include <climits>
#include <new>

#if ZP_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#else
#include <zlib.h>
#endif

namespace zp {
namespace {

// What one decoder call did with its input and output room.
struct Turn {
  size_t used = 0;  // input bytes taken
  size_t made = 0;  // output bytes written
  int code = 0;     // 0 or an Inflater code
  bool end = false; // the member ended and its trailer matched
};

#if ZP_HAVE_ISAL

// Reads a gzip member's header as it arrives, by zlib's rules, so that both decoders refuse the
// same headers at the same byte: the magic is judged once both of its bytes are in, the method
// and the flags once both of theirs are (reserved flags refuse the stream), and a header CRC is
// checked over every byte before it. isa-l's own reader is not used: it accepts reserved flags,
// and it misjudges a header CRC when the header arrives in more than one piece.
class GzipHeader {
 public:
  bool done() const { return state_ == State::kDone; }
  bool bad() const { return state_ == State::kBad; }

  // Takes header bytes from data; returns how many it took (all of them unless the header ended
  // or proved bad on the way).
  size_t take(const unsigned char* data, size_t length) {
    size_t at = 0;
    while (at < length && state_ != State::kDone && state_ != State::kBad) {
      switch (state_) {
        case State::kFixed:
          fixed_[have_++] = data[at++];
          if (have_ == 2 && (fixed_[0] != 0x1f || fixed_[1] != 0x8b)) {
            state_ = State::kBad;
          } else if (have_ == 4 && (fixed_[2] != kDeflated || (fixed_[3] & kFlagsReserved) != 0)) {
            state_ = State::kBad;
          } else if (have_ == sizeof fixed_) {
            flags_ = fixed_[3];
            sum(fixed_, sizeof fixed_);
            have_ = 0;
            state_ = (flags_ & kFlagExtra) ? State::kExtraLength : afterExtra();
          }
          break;
        case State::kExtraLength:
          sum(data + at, 1);
          extraLeft_ |= static_cast<uint32_t>(data[at++]) << (8 * have_++);
          if (have_ == 2) state_ = extraLeft_ > 0 ? State::kExtra : afterExtra();
          break;
        case State::kExtra: {
          const size_t n = std::min<size_t>(extraLeft_, length - at);
          sum(data + at, n);
          at += n;
          extraLeft_ -= static_cast<uint32_t>(n);
          if (extraLeft_ == 0) state_ = afterExtra();
          break;
        }
        case State::kName:
        case State::kComment: {
          // A zero byte ends the field; it counts toward the header CRC.
          const unsigned char* zero = std::find(data + at, data + length, 0);
          const bool ends = zero != data + length;
          const size_t n = static_cast<size_t>(zero - (data + at)) + (ends ? 1 : 0);
          sum(data + at, n);
          at += n;
          if (ends) state_ = state_ == State::kName ? afterName() : afterComment();
          break;
        }
        case State::kCrc:
          stored_ |= static_cast<uint32_t>(data[at++]) << (8 * have_++);
          if (have_ == 2) state_ = stored_ == (crc_ & 0xffff) ? State::kDone : State::kBad;
          break;
        case State::kDone:
        case State::kBad:
          break;
      }
    }
    return at;
  }

 private:
  enum class State { kFixed, kExtraLength, kExtra, kName, kComment, kCrc, kDone, kBad };
  static constexpr unsigned char kDeflated = 8;
  static constexpr unsigned char kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08,
                                 kFlagComment = 0x10, kFlagsReserved = 0xe0;

  State afterExtra() { return (flags_ & kFlagName) ? State::kName : afterName(); }
  State afterName() { return (flags_ & kFlagComment) ? State::kComment : afterComment(); }
  State afterComment() {
    have_ = 0;
    return (flags_ & kFlagHeaderCrc) ? State::kCrc : State::kDone;
  }
  void sum(const unsigned char* data, size_t length) {
    if ((flags_ & kFlagHeaderCrc) && length > 0) crc_ = crc32_gzip_refl(crc_, data, length);
  }

  State state_ = State::kFixed;
  unsigned char fixed_[10] = {};  // ID1 ID2 CM FLG MTIME(4) XFL OS
  size_t have_ = 0;               // bytes of the field being read
  unsigned char flags_ = 0;
  uint32_t extraLeft_ = 0;
  uint32_t stored_ = 0;
  uint32_t crc_ = 0;
};

uint32_t littleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int codeOfIsal(int r) {
  switch (r) {
    case ISAL_INVALID_BLOCK:
    case ISAL_INVALID_SYMBOL:
    case ISAL_INVALID_LOOKBACK:
    case ISAL_INCORRECT_CHECKSUM:
      return Inflater::kDataError;
    default:
      return Inflater::kInflateError;
  }
}

#endif

}  // namespace

#if ZP_HAVE_ISAL

// isa-l inflates the body; the header (above) and the trailer are read here by zlib's rules, so
// that both decoders refuse the same headers and trailers at the same byte: the trailer's CRC is
// judged as soon as its four bytes are in, before the length. The state is about 90 KiB
// whatever the stream's length.
struct Inflater::Decoder {
  GzipHeader header;
  // Not zeroed: isal_inflate_init sets what decoding reads, and clearing 87 KiB for every package
  // cost more than inflating a small one.
  inflate_state state;
  bool bodyDone = false;
  uint32_t size = 0;  // the content's length modulo 2^32, as the trailer holds it
  unsigned char trailer[8] = {};
  size_t trailerHave = 0;
  // isa-l decodes ahead into a buffer of its own and reports a fault found there at once, with
  // output before the fault still in that buffer. That output comes out first, so that a cap
  // reached before the fault stops there without an error, as it does with zlib.
  const unsigned char* ahead = nullptr;
  size_t aheadLeft = 0;
  int fault = 0;

  bool start() {
    isal_inflate_init(&state);
    state.crc_flag = ISAL_GZIP_NO_HDR;  // keeps the content's CRC in state.crc, checks nothing
    return true;
  }

  Turn run(const unsigned char* in, size_t length, unsigned char* out, size_t room) {
    Turn turn;
    if (fault != 0) {
      turn.made = std::min(aheadLeft, room);
      std::copy(ahead, ahead + turn.made, out);
      ahead += turn.made;
      aheadLeft -= turn.made;
      if (aheadLeft == 0) turn.code = fault;
      return turn;
    }
    if (!header.done()) {
      turn.used = header.take(in, length);
      if (header.bad()) turn.code = kDataError;
      if (!header.done()) return turn;
    }
    if (!bodyDone) inflateBody(in, length, out, room, &turn);
    while (bodyDone && turn.code == 0 && !turn.end && turn.used < length) {
      turn.code = trailerByte(in[turn.used++], &turn.end);
    }
    return turn;
  }

  void inflateBody(const unsigned char* in, size_t length, unsigned char* out, size_t room,
                   Turn* turn) {
    const uint32_t given = static_cast<uint32_t>(std::min<size_t>(length - turn->used, UINT32_MAX));
    const uint32_t space = static_cast<uint32_t>(std::min<size_t>(room, UINT32_MAX));
    state.next_in = const_cast<unsigned char*>(in + turn->used);
    state.avail_in = given;
    state.next_out = out;
    state.avail_out = space;
    const int r = isal_inflate(&state);
    turn->used += given - state.avail_in;
    turn->made = space - state.avail_out;
    size += static_cast<uint32_t>(turn->made);
    if (r < 0) {
      const int32_t left = state.tmp_out_valid - state.tmp_out_processed;
      if (left > 0) {
        ahead = state.tmp_out_buffer + state.tmp_out_processed;
        aheadLeft = static_cast<size_t>(left);
        fault = codeOfIsal(r);
      } else {
        turn->code = codeOfIsal(r);
      }
      return;
    }
    if (state.block_state != ISAL_BLOCK_FINISH) return;
    // The body's last bits end inside a byte; whole bytes isa-l read beyond them open the trailer.
    bodyDone = true;
    const uint64_t bits = state.read_in >> (state.read_in_length % 8);
    for (int i = 0; i < state.read_in_length / 8 && turn->code == 0 && !turn->end; ++i) {
      turn->code = trailerByte(static_cast<unsigned char>(bits >> (8 * i)), &turn->end);
    }
  }

  int trailerByte(unsigned char byte, bool* end) {
    trailer[trailerHave++] = byte;
    if (trailerHave == 4 && littleEndian(trailer) != state.crc) return kDataError;
    if (trailerHave == 8) {
      if (littleEndian(trailer + 4) != size) return kDataError;
      *end = true;
    }
    return 0;
  }

  bool end() { return true; }  // isa-l holds nothing beyond this struct
};

#else

struct Inflater::Decoder {
  z_stream zs{};
  bool open = false;

  ~Decoder() {
    if (open) inflateEnd(&zs);
  }

  bool start() {
    open = inflateInit2(&zs, 31) == Z_OK;  // 31: gzip wrapper only, 32 KiB window
    return open;
  }

  Turn run(const unsigned char* in, size_t length, unsigned char* out, size_t room) {
    Turn turn;
    const uInt given = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
    const uInt space = static_cast<uInt>(std::min<size_t>(room, UINT_MAX));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = given;
    zs.next_out = out;
    zs.avail_out = space;
    const int r = inflate(&zs, Z_NO_FLUSH);
    turn.used = given - zs.avail_in;
    turn.made = space - zs.avail_out;
    if (r == Z_STREAM_END) {
      turn.end = true;
    } else if (r == Z_DATA_ERROR) {
      turn.code = kDataError;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {  // Z_BUF_ERROR: no progress, not a fault
      turn.code = kInflateError;
    }
    return turn;
  }

  bool end() {
    open = false;
    return inflateEnd(&zs) == Z_OK;
  }
};

#endif

Inflater::Inflater(uint64_t cap, size_t step)
    : cap_(cap), step_(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(step, cap)))) {
  buffer_.reset(new (std::nothrow) unsigned char[step_]);
  decoder_.reset(new (std::nothrow) Decoder);
  if (!buffer_ || !decoder_ || !decoder_->start()) {
    decoder_.reset();
    code_ = kNoInflater;
  }
}

Inflater::~Inflater() = default;

int Inflater::feed(const void* data, size_t length, const Output& out) {
  const auto* in = static_cast<const unsigned char*>(data);
  bool more = length > 0;
  while (decoder_ && more && !stopped()) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(step_, cap_ - produced_));
    const Turn turn = decoder_->run(in, length, buffer_.get(), room);
    in += turn.used;
    length -= turn.used;
    produced_ += turn.made;
    // What came out is handed on before the verdict: a caller may count or keep it either way.
    if (turn.made > 0 && !out(buffer_.get(), turn.made)) refused_ = true;
    if (turn.code != 0) {
      code_ = turn.code;
    } else if (turn.end) {
      ended_ = true;
    }
    // Input left, or output that filled the room (a decoder may hold more made from input it
    // already took), calls again; a call that did nothing means the decoder needs more input.
    more = (length > 0 || turn.made == room) && (turn.used > 0 || turn.made > 0);
  }
  return code_;
}

int Inflater::finish() {
  if (!decoder_) return code_;
  if (!decoder_->end() && code_ == 0) code_ = kEndError;
  decoder_.reset();
  return code_;
}

}  // namespace zp
