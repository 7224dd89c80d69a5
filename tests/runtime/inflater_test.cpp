#include "runtime/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tests/support/gzip.h"

namespace {

std::string textOf(size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>('a' + rng() % 8);
  return out;
}

struct Outcome {
  int code;
  bool ended;
  std::string out;
};

// Feeds stream in pieces of piece bytes, as the network or a file hands it over.
Outcome inflateInPieces(const std::string& stream, size_t piece, uint64_t cap, size_t step) {
  zp::Inflater inflater(cap, step);
  Outcome o{0, false, ""};
  auto keep = [&](const unsigned char* data, size_t n) {
    o.out.append(reinterpret_cast<const char*>(data), n);
    return true;
  };
  for (size_t at = 0; at < stream.size() && !inflater.stopped(); at += piece) {
    inflater.feed(stream.data() + at, std::min(piece, stream.size() - at), keep);
  }
  o.code = inflater.finish();
  o.ended = inflater.ended();
  EXPECT_EQ(o.out.size(), inflater.produced());
  return o;
}

// The stream's state must carry across pieces of any size, down to single bytes, and output
// steps smaller than the content.
TEST(InflaterTest, PiecesOfAnySizeGiveTheSameContent) {
  const std::string content = textOf(100 * 1000);
  const std::string stream = gzipOf(content) + "trailing bytes after the stream";
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    for (size_t step : {size_t{1000}, zp::Inflater::kDefaultStep}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " step " << step);
      Outcome o = inflateInPieces(stream, piece, UINT64_MAX, step);
      EXPECT_EQ(0, o.code);
      EXPECT_TRUE(o.ended);
      EXPECT_TRUE(content == o.out);
    }
  }
}

TEST(InflaterTest, CapAndDamage) {
  const std::string content = textOf(5000);
  const std::string stream = gzipOf(content);
  std::string flipped = stream;
  flipped[flipped.size() - 5] ^= 1;  // the length in the trailer no longer matches
  struct Case {
    const char* what;
    std::string stream;
    uint64_t cap;
    int code;
    bool ended;
    size_t produced;
  };
  const Case cases[] = {
      {"exactly the cap", stream, 5000, 0, true, 5000},
      {"one byte past the cap", stream, 4999, 0, false, 4999},
      {"bad trailer", flipped, UINT64_MAX, zp::Inflater::kDataError, false, 5000},
      {"not gzip", content, UINT64_MAX, zp::Inflater::kDataError, false, 0},
      {"cut short", stream.substr(0, stream.size() / 2), UINT64_MAX, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = inflateInPieces(c.stream, 100, c.cap, 1024);
    EXPECT_EQ(c.code, o.code);
    EXPECT_EQ(c.ended, o.ended);
    if (c.produced) {
      EXPECT_EQ(c.produced, o.out.size());
    }
  }
}

// The parts of a gzip stream the library makes: 10 header bytes, the deflate body, 8 trailer bytes.
struct Parts {
  std::string header, body, trailer;
};

Parts partsOf(const std::string& stream) {
  return {stream.substr(0, 10), stream.substr(10, stream.size() - 18),
          stream.substr(stream.size() - 8)};
}

// The same stream with the optional header fields of the flags given, and with a header CRC
// (FHCRC) off by wrongCrc.
std::string withFields(const std::string& stream, unsigned char flags, int wrongCrc = 0) {
  Parts p = partsOf(stream);
  std::string header = p.header;
  header[3] = static_cast<char>(flags);
  if (flags & 0x04) header += std::string("\x05\x00" "ABxyz", 7);  // FEXTRA: length 5
  if (flags & 0x08) header += std::string("file.dat\0", 9);       // FNAME
  if (flags & 0x10) header += std::string("a comment\0", 10);     // FCOMMENT
  if (flags & 0x02) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()) + wrongCrc;
    header += static_cast<char>(crc & 0xff);
    header += static_cast<char>((crc >> 8) & 0xff);
  }
  return header + p.body + p.trailer;
}

// A stored block of content that is not the last, then a block of the reserved type 3: the fault
// lies right after the content.
std::string storedThenBadBlock(const std::string& content) {
  std::string s = partsOf(gzipOf(content)).header;
  const size_t n = content.size();
  s += '\0';  // BFINAL 0, BTYPE 00 (stored), then byte-aligned LEN and NLEN
  s += static_cast<char>(n & 0xff);
  s += static_cast<char>(n >> 8);
  s += static_cast<char>(~n & 0xff);
  s += static_cast<char>((~n >> 8) & 0xff);
  s += content;
  s += '\x07';  // BFINAL 1, BTYPE 11
  return s + std::string(16, '\0');
}

// Every header field, alone and together, read in any pieces: a header CRC is taken over the
// whole header however it arrives. A header that is wrong is refused at once, before any output.
TEST(InflaterTest, HeaderFields) {
  const std::string content = textOf(20 * 1000);
  const std::string stream = gzipOf(content);
  std::string badMethod = stream;
  badMethod[2] = 7;
  struct Case {
    const char* what;
    std::string stream;
    int code;
  };
  const Case cases[] = {
      {"name", withFields(stream, 0x08), 0},
      {"comment", withFields(stream, 0x10), 0},
      {"extra", withFields(stream, 0x04), 0},
      {"header CRC", withFields(stream, 0x02), 0},
      {"every field and a header CRC", withFields(stream, 0x1f), 0},
      {"wrong header CRC", withFields(stream, 0x1e, 1), zp::Inflater::kDataError},
      {"reserved flag", withFields(stream, 0x20), zp::Inflater::kDataError},
      {"not deflate", badMethod, zp::Inflater::kDataError},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{5}, c.stream.size()}) {
      SCOPED_TRACE(testing::Message() << c.what << ", piece " << piece);
      Outcome o = inflateInPieces(c.stream, piece, UINT64_MAX, 4096);
      EXPECT_EQ(c.code, o.code);
      EXPECT_EQ(c.code == 0, o.ended);
      EXPECT_TRUE(c.code == 0 ? o.out == content : o.out.empty());
    }
  }
}

// Only an intact trailer ends a stream, however its bytes arrive; only the first member counts;
// and a zlib-wrapped or raw deflate stream is no gzip stream.
TEST(InflaterTest, StreamEnds) {
  const std::string content = textOf(70 * 1000);
  const std::string stream = gzipOf(content);
  const Parts p = partsOf(stream);
  std::string badCrc = stream;
  badCrc[stream.size() - 8] ^= 0x40;
  std::string badSize = stream;
  badSize[stream.size() - 1] ^= 0x01;
  struct Case {
    const char* what;
    std::string stream;
    int code;
    bool ended;
    std::string out;
  };
  const Case cases[] = {
      {"whole", stream, 0, true, content},
      {"a second member after it", stream + gzipOf("second"), 0, true, content},
      {"wrong CRC", badCrc, zp::Inflater::kDataError, false, content},
      {"wrong length", badSize, zp::Inflater::kDataError, false, content},
      {"trailer cut short", stream.substr(0, stream.size() - 3), 0, false, content},
      {"wrong CRC, length cut short", badCrc.substr(0, stream.size() - 2),
       zp::Inflater::kDataError, false, content},
      {"zlib-wrapped", "\x78\x9c" + p.body + std::string(4, '\0'), zp::Inflater::kDataError, false,
       ""},
      {"raw deflate", p.body, zp::Inflater::kDataError, false, ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, c.stream.size()}) {
      for (size_t step : {size_t{1000}, zp::Inflater::kDefaultStep}) {
        SCOPED_TRACE(testing::Message() << c.what << ", piece " << piece << ", step " << step);
        Outcome o = inflateInPieces(c.stream, piece, UINT64_MAX, step);
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(c.ended, o.ended);
        // The content before a damaged trailer has all come out before the verdict.
        EXPECT_TRUE(c.out == o.out);
      }
    }
  }
}

// A cap inside an output step or an input piece stops exactly there, and a fault past the cap is
// never reported; one before it is, after all the output in front of it.
TEST(InflaterTest, CapBeforeOrAfterAFault) {
  const std::string shortContent = textOf(3000);
  const std::string faulty = storedThenBadBlock(shortContent);
  const std::string longContent = textOf(100 * 1000);
  const std::string stream = gzipOf(longContent);
  struct Case {
    const char* what;
    const std::string& stream;
    const std::string& content;
    uint64_t cap;
    int code;
    size_t produced;
  };
  const Case cases[] = {
      {"cap inside a step", stream, longContent, 2500, 0, 2500},
      {"cap far into the stream", stream, longContent, 77777, 0, 77777},
      {"fault past the cap", faulty, shortContent, 1000, 0, 1000},
      {"fault right after the content", faulty, shortContent, UINT64_MAX,
       zp::Inflater::kDataError, 3000},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{4096}, c.stream.size()}) {
      for (size_t step : {size_t{1000}, zp::Inflater::kDefaultStep}) {
        SCOPED_TRACE(testing::Message() << c.what << ", piece " << piece << ", step " << step);
        zp::Inflater inflater(c.cap, step);
        std::string out;
        auto keep = [&](const unsigned char* data, size_t n) {
          EXPECT_LE(n, step);
          out.append(reinterpret_cast<const char*>(data), n);
          return true;
        };
        for (size_t at = 0; at < c.stream.size() && !inflater.stopped(); at += piece) {
          inflater.feed(c.stream.data() + at, std::min(piece, c.stream.size() - at), keep);
        }
        EXPECT_EQ(c.code, inflater.finish());
        EXPECT_EQ(c.code == 0, inflater.full());
        EXPECT_EQ(c.produced, out.size());
        EXPECT_TRUE(c.content.compare(0, out.size(), out) == 0);
      }
    }
  }
}

TEST(InflaterTest, RefusedOutputStops) {
  const std::string stream = gzipOf(textOf(50 * 1000));
  zp::Inflater inflater(UINT64_MAX, 1000);
  int pieces = 0;
  inflater.feed(stream.data(), stream.size(), [&](const unsigned char*, size_t) {
    return ++pieces < 3;
  });
  EXPECT_TRUE(inflater.refused());
  EXPECT_TRUE(inflater.stopped());
  EXPECT_EQ(3, pieces);
  EXPECT_EQ(0, inflater.finish());
}

}  // namespace
