// gzip through the runtime library.
//
//   gzip_bench                             in-memory kernels (Google Benchmark flags apply)
//   gzip_bench deflate SRC DST             one single-file package, as the package maker makes it
//   gzip_bench inflate SRC DST SIZE        one package unpacked, as the update engine unpacks it
//   gzip_bench start                       nothing: the cost of starting and loading the library
//
// The two file modes exist so that bench/run-gzip.sh can time whole files against the gzip tool in
// the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "zephane/compress.h"

namespace {

// Compresses about fourfold, like the text and level data of a release.
std::string sampleText(size_t n) {
  static const char* words[] = {"entity ", "spawn ",  "trigger ", "light ", "path ",
                                "script ", "region ", "sound ",   "\n"};
  std::mt19937 rng(1);
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) out += words[rng() % 9] + std::to_string(rng() % 1000) + ' ';
  out.resize(n);
  return out;
}

std::string sampleRandom(size_t n) {
  std::mt19937 rng(2);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string deflated(const std::string& in) {
  std::string out(in.size() * 2, '\0');
  int len = static_cast<int>(out.size());
  if (zp_zip_compress_data(in.data(), static_cast<int>(in.size()), out.data(), &len) != 0) {
    std::abort();
  }
  out.resize(len);
  return out;
}

void runDeflate(benchmark::State& state, const std::string& in) {
  std::string out(in.size() * 2, '\0');
  for (auto _ : state) {
    int len = static_cast<int>(out.size());
    int code = zp_zip_compress_data(in.data(), static_cast<int>(in.size()), out.data(), &len);
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void runInflate(benchmark::State& state, const std::string& in) {
  std::string stream = deflated(in);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    int len = static_cast<int>(out.size());
    int code = zp_zip_decompress_data(stream.data(), static_cast<uint32_t>(stream.size()),
                                      out.data(), &len);
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

constexpr size_t kSampleSize = 4 << 20;

void BM_DeflateText(benchmark::State& state) { runDeflate(state, sampleText(kSampleSize)); }
void BM_DeflateRandom(benchmark::State& state) { runDeflate(state, sampleRandom(kSampleSize)); }
void BM_InflateText(benchmark::State& state) { runInflate(state, sampleText(kSampleSize)); }
void BM_InflateRandom(benchmark::State& state) { runInflate(state, sampleRandom(kSampleSize)); }

BENCHMARK(BM_DeflateText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeflateRandom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateRandom)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "start") return 0;  // loading the library and nothing else: the fixed cost per run
  if (mode == "deflate" && argc == 4) {
    int size = 0, written = 0;
    bool ok = zp_zip_compress_file(argv[2], argv[3], &size, &written);
    if (!ok) std::fprintf(stderr, "deflate failed: size %d result %d\n", size, written);
    return ok ? 0 : 1;
  }
  if (mode == "inflate" && argc == 5) {
    int code = zp_zip_decompress_file(argv[2], argv[3], std::atoi(argv[4]));
    if (code != 0) std::fprintf(stderr, "inflate failed: %d\n", code);
    return code == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
