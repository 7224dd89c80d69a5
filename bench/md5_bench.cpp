// MD5 throughput of the runtime library. Besides the benchmarks, "md5_bench --digest FILE" prints
// the library's digest of FILE, so that a script can time it beside another tool on one input.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zephane/md5.h"
#include "zephane/strings.h"

namespace {

// Bytes without NUL, so that the string digest sees all of them.
std::string pattern(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (i * 131 + i / 977) % 255);
  return s;
}

void BM_Md5OfString(benchmark::State& state) {
  const std::string data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    char* digest = zp_md5_of_string(data.c_str());
    benchmark::DoNotOptimize(digest);
    zp_free(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5OfString)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

// Whole-file digest from the page cache: the reads plus the hashing.
void BM_Md5OfFile(benchmark::State& state) {
  char path[] = "/tmp/zp-md5-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  const std::string data = pattern(static_cast<size_t>(state.range(0)));
  bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    state.SkipWithError("cannot write the temporary file");
    return;
  }
  for (auto _ : state) {
    char* digest = zp_md5_of_file(path);
    benchmark::DoNotOptimize(digest);
    zp_free(digest);
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5OfFile)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--digest") == 0) {
    char* digest = zp_md5_of_file(argv[2]);
    if (!digest) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", digest);
    zp_free(digest);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
