#include "runtime/transfer.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "zephane/http.h"

namespace zp {
namespace {

std::mutex curlGlobalMutex;
int curlGlobalHolds = 0;

// The pause before attempt n + 1 stops doubling here (about four minutes).
constexpr int kMaxPauseShift = 10;

struct Transfer {
  CURL* easy;
  TransferSink* sink;
  std::atomic<int64_t>* arrived;
  bool statusKnown = false;
  long status = 0;
};

// libcurl asks this about once a second and while bytes flow; non-zero abandons the transfer.
int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  if (t->arrived != nullptr) t->arrived->fetch_add(int64_t(length), std::memory_order_relaxed);
  if (!t->statusKnown) {
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->statusKnown = true;
  }
  // Nothing may unwind through libcurl: a sink that throws ends the transfer as a write error.
  try {
    return t->sink->write(t->status, data, length) ? length : 0;
  } catch (...) {
    return 0;
  }
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  int n = std::snprintf(nullptr, 0, pattern, args...);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), pattern, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

int CurlGlobal::acquire() {
  std::lock_guard<std::mutex> lock(curlGlobalMutex);
  if (curlGlobalHolds == 0) {
    int code = static_cast<int>(curl_global_init(CURL_GLOBAL_ALL));
    if (code != 0) return code;
  }
  ++curlGlobalHolds;
  return 0;
}

void CurlGlobal::release() {
  std::lock_guard<std::mutex> lock(curlGlobalMutex);
  if (curlGlobalHolds == 0) return;
  if (--curlGlobalHolds == 0) curl_global_cleanup();
}

EasyHandle::EasyHandle() : easy_(curl_easy_init()) {}

EasyHandle::~EasyHandle() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

void* EasyHandle::release() {
  void* easy = easy_;
  easy_ = nullptr;
  return easy;
}

TransferResult runTransfer(void* easyHandle, const FetchOptions& options, TransferSink& sink) {
  TransferResult result;
  CURL* easy = static_cast<CURL*>(easyHandle);
  if (!easy) return result;
  Transfer transfer{easy, &sink, options.arrived};
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(options.timeoutSeconds));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, options.protocols.c_str());
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, options.receiveBuffer);
  if (options.lowSpeedSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedSeconds));
  }
  if (options.cancel != nullptr) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, options.cancel);
  }
  result.code = static_cast<int>(curl_easy_perform(easy));
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

bool FileSink::open() {
  if (file_.isOpen()) return true;
  if (writeFailed_) return false;
  if (!file_.openAt(what_.tempPath)) {
    writeFailed_ = true;
    return false;
  }
  return true;
}

bool FileSink::writeOut(const void* data, size_t length) {
  if (!file_.write(data, length)) {
    writeFailed_ = true;
    return false;
  }
  produced_ += static_cast<int64_t>(length);
  return true;
}

bool FileSink::write(long status, const char* data, size_t length) {
  if (status != 200) discard_ = true;
  if (discard_) return true;  // not a 200 response: its body is not the file
  // A body past its bound is no package of ours, only a way to keep us reading: stop it.
  if (what_.maxReceived >= 0 && received_ + static_cast<int64_t>(length) > what_.maxReceived) {
    tooLong_ = true;
    overBound_ = true;
    return false;
  }
  // A server that sends more than the file holds would only fill the disk: stop it.
  if (!what_.gzip && what_.expectSize >= 0 &&
      received_ + static_cast<int64_t>(length) > what_.expectSize) {
    tooLong_ = true;
    return false;
  }
  if (!open()) return false;
  md5_.update(data, length);
  received_ += static_cast<int64_t>(length);
  if (!what_.gzip) return writeOut(data, length);
  if (!inflater_) {
    // One byte past the expected size is enough to know the stream is too long.
    inflater_.emplace(what_.expectSize >= 0 ? static_cast<uint64_t>(what_.expectSize) + 1
                                            : UINT64_MAX);
  }
  // A damaged stream, or one longer than the file, stops inflating; the digest still decides
  // whether the download itself was right.
  inflater_->feed(data, length,
                  [this](const unsigned char* out, size_t n) { return writeOut(out, n); });
  return !inflater_->refused();
}

FetchResult FileSink::finish(int code, long status) {
  FetchResult result;
  result.code = code;
  result.status = status;
  bool complete = code == 0 && status == 200;
  if (complete && !open()) complete = false;  // an empty body still makes its file
  // Closing may reveal a failed write (a full disk reports at close); keep() removes the
  // temporary itself when it does.
  bool closed = file_.isOpen() && file_.keep();
  if (file_.failed()) writeFailed_ = true;
  result.writeFailed = writeFailed_;
  if (writeFailed_) result.writeErrno = file_.error();
  result.tooLong = tooLong_;
  result.overBound = overBound_;
  result.bound = what_.maxReceived;
  result.received = received_;
  if (complete && closed && !writeFailed_) {
    result.digest = md5_.finishHex();
    const int64_t want = what_.expectSize;
    if (!what_.expectDigest.empty() && !equalsIgnoringCase(result.digest, what_.expectDigest)) {
      result.digestMismatch = true;
    } else if (what_.gzip) {
      int inflated = inflater_ ? inflater_->finish() : 0;
      int64_t produced = inflater_ ? static_cast<int64_t>(inflater_->produced()) : 0;
      if (want >= 0 && produced > want) {
        result.unpackResult = 1;
      } else if (inflated != 0) {
        result.unpackResult = inflated;
      } else if (!inflater_ || !inflater_->ended() || (want >= 0 && produced != want)) {
        result.unpackResult = 1;
      } else {
        result.ok = true;
      }
    } else if (want >= 0 && produced_ != want) {
      result.unpackResult = 1;
    } else {
      result.ok = true;
    }
  }
  if (result.ok && !what_.target.empty() &&
      std::rename(what_.tempPath.c_str(), what_.target.c_str()) != 0) {
    result.ok = false;
    result.renameFailed = true;
    result.renameErrno = errno;
  }
  // Whatever is left under the temporary name (also a leftover of an earlier run) is no file of
  // this fetch.
  if (!result.ok) std::remove(what_.tempPath.c_str());
  return result;
}

FetchResult fetchFile(void* easy, const FetchOptions& options, const FileFetch& what) {
  if (!easy) return FetchResult();
  FileSink sink(what);
  TransferResult t = runTransfer(easy, options, sink);
  return sink.finish(t.code, t.status);
}

size_t MemorySink::append(zp_curl* record, const char* data, size_t count) {
  if (count == 0) return 0;
  if (!record->body) {
    // Callers may free body themselves and only zero its length: start afresh either way.
    size_t hint = record->size_hint > 0 ? static_cast<size_t>(record->size_hint) : 0;
    size_t capacity = count > hint ? count : hint;
    record->body = static_cast<unsigned char*>(std::malloc(capacity));
    if (!record->body) return 0;
    record->body_length = 0;
    record->body_capacity = capacity;
  } else if (count > record->body_capacity - record->body_length) {
    size_t needed = record->body_length + count;
    // Doubling keeps a long body of small pieces from being copied once per piece.
    size_t capacity = record->body_capacity * 2 > needed ? record->body_capacity * 2 : needed;
    auto* grown = static_cast<unsigned char*>(std::realloc(record->body, capacity));
    if (!grown) return 0;
    record->body = grown;
    record->body_capacity = capacity;
  }
  std::memcpy(record->body + record->body_length, data, count);
  record->body_length += count;
  return count;
}

bool MemorySink::write(long, const char* data, size_t length) {
  return append(record_, data, length) == length;
}

std::string fetchFailureLine(const FetchResult& r, const std::string& url,
                             const std::string& path, const std::string& expectDigest,
                             int64_t expectSize) {
  if (r.renameFailed) return format("fetch rename error. path=%s errno=%d\n", path.c_str(),
                                    r.renameErrno);
  if (r.digestMismatch) {
    return format("fetch digest error. url=%s md5=%s want=%s\n", url.c_str(), r.digest.c_str(),
                  expectDigest.c_str());
  }
  if (r.unpackResult) return format("unzip error. fileName=%s ret=%d 2\n", path.c_str(),
                                    r.unpackResult);
  if (r.overBound) {
    return format("fetch bound error. url=%s limit=%lld\n", url.c_str(),
                  static_cast<long long>(r.bound));
  }
  if (r.tooLong) {
    return format("fetch size error. url=%s want=%lld\n", url.c_str(),
                  static_cast<long long>(expectSize));
  }
  return format("fetch error. url=%s code=%d status=%ld write=%d\n", url.c_str(), r.code,
                r.status, r.writeFailed ? 1 : 0);
}

std::string downloadTempPath(const std::string& path) {
  constexpr size_t kNameMax = 255;
  const std::string suffix = ".zpdl";
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() - start + suffix.size() <= kNameMax) return path + suffix;
  // FNV-1a of the last part: the same path always gets the same temporary, so a leftover of an
  // interrupted fetch is found and replaced.
  uint64_t hash = 1469598103934665603ull;
  for (size_t i = start; i < path.size(); ++i) {
    hash = (hash ^ static_cast<unsigned char>(path[i])) * 1099511628211ull;
  }
  return path.substr(0, start) + format(".zpdl-%016llx", static_cast<unsigned long long>(hash)) +
         suffix;
}

bool fetchToFile(const std::string& url, const std::string& path, FetchOptions options,
                 const std::string& expectDigest, bool gzip, int64_t expectSize, int attempts,
                 const FetchAttemptLog& log, int64_t maxReceived) {
  CurlGlobalHold global;
  EasyHandle easy;
  options.url = url;
  FileFetch what;
  what.tempPath = downloadTempPath(path);
  what.target = path;
  what.gzip = gzip;
  what.expectSize = expectSize;
  what.expectDigest = expectDigest;
  what.maxReceived = maxReceived;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    FetchResult r = easy ? fetchFile(easy.get(), options, what) : FetchResult();
    if (r.ok) return true;
    if (log) log(fetchFailureLine(r, url, path, expectDigest, expectSize), r);
    if (attempt < attempts) {
      int shift = attempt - 1 < kMaxPauseShift ? attempt - 1 : kMaxPauseShift;
      std::this_thread::sleep_for(std::chrono::milliseconds(250 << shift));
    }
  }
  return false;
}

}  // namespace zp
