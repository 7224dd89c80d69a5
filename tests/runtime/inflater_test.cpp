#include "runtime/inflater.h"

#include <gtest/gtest.h>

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
