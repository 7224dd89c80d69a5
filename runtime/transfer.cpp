#include "runtime/transfer.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/file_system.h"
#include "zephane/http.h"

namespace zp {
namespace {

std::mutex curlGlobalMutex;
int curlGlobalHolds = 0;

// The pause before attempt n + 1 stops doubling here (about four minutes).
constexpr int kMaxPauseShift = 10;

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Transfer {
  CURL* easy;
  TransferSink* sink;
  std::atomic<int64_t>* arrived;
  const std::atomic<bool>* cancel;
  int64_t stallMillis;
  bool statusKnown = false;
  long status = 0;
  curl_off_t lastReceived = -1;
  int64_t lastActivity = steadyMillis();
  bool stalled = false;
};

// libcurl asks this about once a second and while bytes flow; non-zero abandons the transfer.
int onProgress(void* data, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(data);
  if (t->cancel != nullptr && t->cancel->load()) return 1;
  if (t->stallMillis <= 0) return 0;
  const int64_t now = steadyMillis();
  if (received != t->lastReceived) {
    t->lastReceived = received;
    t->lastActivity = now;
  } else if (now - t->lastActivity >= t->stallMillis) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The final response's header name, or "" (the last of several of one name).
std::string headerValue(CURL* easy, const char* name) {
  struct curl_header* h = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value)
    return std::string();
  return h->value;
}

ResponseHead responseHead(CURL* easy, long status) {
  ResponseHead head;
  head.status = status;
  head.etag = headerValue(easy, "ETag");
  head.lastModified = headerValue(easy, "Last-Modified");
  head.contentRange = headerValue(easy, "Content-Range");
  return head;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t length = size * count;
  if (t->arrived != nullptr) t->arrived->fetch_add(int64_t(length), std::memory_order_relaxed);
  // Nothing may unwind through libcurl: a sink that throws ends the transfer as a write error.
  try {
    if (!t->statusKnown) {
      t->statusKnown = true;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
      if (!t->sink->begin(responseHead(t->easy, t->status))) return 0;
    }
    return t->sink->write(t->status, data, length) ? length : 0;
  } catch (...) {
    return 0;
  }
}

std::string upperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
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
  Transfer transfer{easy, &sink, options.arrived, options.cancel,
                    int64_t{options.stallSeconds} * 1000};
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
  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (!options.range.empty()) {
    curl_easy_setopt(easy, CURLOPT_RANGE, options.range.c_str());
    if (!options.ifRange.empty()) {
      headers.reset(curl_slist_append(nullptr, ("If-Range: " + options.ifRange).c_str()));
      if (!headers) return result;
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    }
  }
  if (options.cancel != nullptr || options.stallSeconds > 0) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  }
  result.code = static_cast<int>(curl_easy_perform(easy));
  // A stall is a time-out to every caller, as libcurl's own low-speed abort is.
  if (transfer.stalled && result.code == CURLE_ABORTED_BY_CALLBACK)
    result.code = CURLE_OPERATION_TIMEDOUT;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);  // the list goes with this scope
  return result;
}

bool FileSink::open() {
  if (file_.isOpen()) return true;
  if (writeFailed_) return false;
  if (!file_.openAt(what_.tempPath, AtomicFile::Folders::kMake, what_.createMode)) {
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

namespace {

constexpr const char* kRecordMagic = "zp-partial 1";
constexpr size_t kRecordMax = 4096;
constexpr size_t kValidatorMax = 256;

std::string recordPath(const std::string& partialPath) { return partialPath + ".meta"; }

// A validator goes back to the server in a header: printable ASCII only.
bool isSendable(std::string_view v) {
  if (v.empty() || v.size() > kValidatorMax) return false;
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// If-Range compares strongly: a weak tag would only ever get the whole body back.
std::string validatorOf(const ResponseHead& head) {
  if (!head.etag.empty() && head.etag.rfind("W/", 0) != 0 && isSendable(head.etag))
    return head.etag;
  return isSendable(head.lastModified) ? head.lastModified : std::string();
}

// The first byte of a "bytes FIRST-LAST/TOTAL" range, or -1.
int64_t rangeStart(const std::string& contentRange) {
  const std::string prefix = "bytes ";
  if (contentRange.compare(0, prefix.size(), prefix) != 0) return -1;
  int64_t v = 0;
  size_t i = prefix.size();
  if (i >= contentRange.size() || contentRange[i] < '0' || contentRange[i] > '9') return -1;
  for (; i < contentRange.size() && contentRange[i] >= '0' && contentRange[i] <= '9'; ++i) {
    if (v > (INT64_MAX - 9) / 10) return -1;
    v = v * 10 + (contentRange[i] - '0');
  }
  return i < contentRange.size() && contentRange[i] == '-' ? v : -1;
}

bool readRecord(const std::string& path, std::string* text) {
  long long size = 0;
  UniqueFile in = openRegularStream(path.c_str(), &size);
  if (!in || size < 0 || size > static_cast<long long>(kRecordMax)) return false;
  text->assign(static_cast<size_t>(size), '\0');
  return std::fread(text->data(), 1, text->size(), in.get()) == text->size();
}

}  // namespace

std::string partialRecord(const std::string& digest, const std::string& validator) {
  return std::string(kRecordMagic) + "\ndigest " + digest + "\nvalidator " + validator + "\n";
}

bool parsePartialRecord(std::string_view text, std::string* digest, std::string* validator) {
  std::string_view lines[3];
  for (std::string_view& line : lines) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!text.empty() || lines[0] != kRecordMagic) return false;
  if (lines[1].compare(0, 7, "digest ") != 0 || lines[2].compare(0, 10, "validator ") != 0)
    return false;
  std::string_view d = lines[1].substr(7), v = lines[2].substr(10);
  if (d.size() != 32 || d.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return false;
  if (!isSendable(v)) return false;
  digest->assign(d);
  validator->assign(v);
  return true;
}

void FileSink::restartDigests() {
  md5_ = Md5();
  if (sha256_) sha256_.emplace();
}

bool FileSink::take(const char* data, size_t length, bool arrived) {
  // A body whose SHA-256 is asked for is settled by it: its MD5 would only say the same again.
  if (sha256_) {
    sha256_->update(data, length);
  } else {
    md5_.update(data, length);
  }
  received_ += static_cast<int64_t>(length);
  if (arrived && keepingPartial_ && !partial_.write(data, length)) {
    writeFailed_ = true;
    return false;
  }
  if (!what_.gzip) {
    if (plainPartial()) {
      produced_ += static_cast<int64_t>(length);
      return true;
    }
    return writeOut(data, length);
  }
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

void FileSink::dropPartial() {
  partial_.discard();
  if (!what_.partialPath.empty()) {
    // remove(), not unlink(): an empty folder in the partial's place goes as well, as at the
    // temporary's, so that the next attempt can write.
    (void)platformRemove(what_.partialPath);
    (void)platformRemoveFile(recordPath(what_.partialPath));
  }
  keepingPartial_ = false;
}

bool FileSink::startPartial(const std::string& validator) {
  // The record first: a partial without its record is never taken up.
  AtomicFile record;
  const std::string text = partialRecord(what_.expectDigest, validator);
  if (!record.open(recordPath(what_.partialPath)) || !record.write(text.data(), text.size()) ||
      record.commit() != AtomicFile::Outcome::kOk ||
      !partial_.openAt(what_.partialPath, AtomicFile::Folders::kMake,
                       what_.gzip ? 0666u : what_.createMode)) {
    writeFailed_ = true;
    writeErrno_ = record.error() != 0 ? record.error() : partial_.error();
    dropPartial();
    return false;
  }
  keepingPartial_ = true;
  return true;
}

bool FileSink::prepare(FetchOptions* options) {
  if (what_.partialPath.empty() || what_.expectDigest.empty()) return false;
  std::string text, digest, validator;
  long long size = 0;
  UniqueFile in;
  bool usable = readRecord(recordPath(what_.partialPath), &text) &&
                parsePartialRecord(text, &digest, &validator) &&
                equalsIgnoringCase(digest, what_.expectDigest) &&
                (in = openRegularStream(what_.partialPath.c_str(), &size)) && size > 0 &&
                (what_.maxReceived < 0 || size <= what_.maxReceived) &&
                (what_.gzip || what_.expectSize < 0 || size <= what_.expectSize);
  // The partial is this fetch's from here on: a plain one is the file itself, a gzip one is
  // inflated again into the file being made.
  keepingPartial_ = usable;
  if (usable && what_.gzip) usable = open();
  if (usable) {
    // What is there goes through the digest and the inflater as if it had just arrived.
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    size_t n;
    while (usable && (n = std::fread(buffer.get(), 1, 1 << 20, in.get())) > 0)
      usable = take(buffer.get(), n, false) && !writeFailed_;
    usable = usable && !std::ferror(in.get()) && received_ == size;
  }
  in.reset();
  if (!usable || !partial_.openAppend(what_.partialPath)) {
    restartDigests();
    inflater_.reset();
    file_.discard();
    received_ = produced_ = 0;
    writeFailed_ = false;
    dropPartial();
    return false;
  }
  keepingPartial_ = true;
  resumed_ = size;
  const bool whole = what_.gzip ? inflater_ && inflater_->ended()
                                : what_.expectSize >= 0 && size == what_.expectSize;
  if (whole) return true;
  options->range = std::to_string(size) + "-";
  options->ifRange = validator;
  return false;
}

bool FileSink::begin(const ResponseHead& head) {
  if (head.status == 206 && keepingPartial_) {
    if (rangeStart(head.contentRange) == received_) return true;
    rangeRefused_ = true;  // not the rest of what is kept: nothing of it may be spliced on
    return false;
  }
  if (head.status != 200) return true;  // not the file; write() discards it
  if (keepingPartial_) {
    // The whole body again: the server's file changed, or it ignores ranges.
    restarted_ = true;
    dropPartial();
    restartDigests();
    inflater_.reset();
    file_.discard();
    received_ = produced_ = resumed_ = 0;
  }
  if (what_.partialPath.empty() || what_.expectDigest.empty()) return true;
  const std::string validator = validatorOf(head);
  // Without a validator nothing kept could be proved to be the same file: no partial then.
  if (validator.empty()) return true;
  return startPartial(validator);
}

bool FileSink::write(long status, const char* data, size_t length) {
  if (status != 200 && !(status == 206 && keepingPartial_)) discard_ = true;
  if (discard_) return true;  // not the file's body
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
  if (!plainPartial() && !open()) return false;
  return take(data, length, true);
}

FileSink::~FileSink() {
  if (settled_) return;
  file_.discard();
  if (what_.tempPath != what_.partialPath) (void)platformRemove(what_.tempPath);
}

FetchResult FileSink::finish(int code, long status) {
  FetchResult result;
  result.code = code;
  result.status = status;
  bool complete = code == 0 && (status == 200 || (status == 206 && keepingPartial_));
  // An empty body still makes its file.
  if (complete && !plainPartial() && !open()) complete = false;
  AtomicFile& out = plainPartial() ? partial_ : file_;
  out.setStartWriteback(complete && what_.startWriteback);
  // Closing may reveal a failed write (a full disk reports at close); keep() removes the file
  // itself when it does.
  bool closed = out.isOpen() && out.keep();
  if (out.failed()) writeFailed_ = true;
  if (&out != &partial_ && partial_.isOpen() && !partial_.keep()) writeFailed_ = true;
  result.writeFailed = writeFailed_;
  if (writeFailed_) {
    result.writeErrno = writeErrno_ != 0 ? writeErrno_
                        : out.error() != 0 ? out.error()
                        : partial_.error() != 0 ? partial_.error()
                                                : file_.error();
  }
  result.tooLong = tooLong_;
  result.overBound = overBound_;
  result.bound = what_.maxReceived;
  result.received = received_;
  result.resumed = resumed_;
  result.restarted = restarted_;
  result.rangeRefused = rangeRefused_;
  if (complete && closed && !writeFailed_) {
    if (sha256_) {
      result.shaMismatch = !equalsIgnoringCase(sha256_->finishHex(), what_.expectSha256);
      // The bytes are the ones vouched for, hence those of the package named by this digest.
      result.digest = result.shaMismatch ? std::string() : upperCase(what_.expectDigest);
    } else {
      result.digest = md5_.finishHex();
    }
    const int64_t want = what_.expectSize;
    if (result.shaMismatch) {
      // Not the file asked for: whether it would inflate says nothing more.
    } else if (!sha256_ && !what_.expectDigest.empty() &&
               !equalsIgnoringCase(result.digest, what_.expectDigest)) {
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
  if (result.shaMismatch) result.ok = false;
  const std::string& output = plainPartial() ? what_.partialPath : what_.tempPath;
  if (result.ok && !what_.target.empty() &&
      !platformRename(output, what_.target)) {
    result.ok = false;
    result.renameFailed = true;
    result.renameErrno = errno;
  }
  if (result.ok) {
    result.outputPath = what_.target.empty() ? output : what_.target;
    // The record has done its work; a gzip body's partial too, now that it is inflated.
    if (keepingPartial_) (void)platformRemoveFile(recordPath(what_.partialPath));
    if (keepingPartial_ && what_.gzip) (void)platformRemoveFile(what_.partialPath);
    settled_ = true;
    return result;
  }
  // A transfer that broke off keeps what it received for the next one; a body that was wrong in
  // itself goes, as does anything that would have to be spliced onto another file.
  const bool keep = keepingPartial_ && code != 0 && !writeFailed_ && !tooLong_ &&
                    !rangeRefused_ && received_ > 0 && (status == 200 || status == 206 ||
                                                        status == 0);
  if (!keep) dropPartial();
  // Whatever is left under the temporary name (also a leftover of an earlier run) is no file of
  // this fetch, unless it is the partial being kept.
  if (!keep || what_.tempPath != what_.partialPath) (void)platformRemove(what_.tempPath);
  settled_ = true;
  return result;
}

FetchResult fetchFile(void* easy, const FetchOptions& options, const FileFetch& what) {
  if (!easy) return FetchResult();
  FileSink sink(what);
  FetchOptions asked = options;
  if (sink.prepare(&asked)) return sink.finish(0, 200);
  TransferResult t = runTransfer(easy, asked, sink);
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
  if (r.shaMismatch) return format("fetch sha256 error. url=%s\n", url.c_str());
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
  // A hash of the last part: the same path always gets the same temporary, so a leftover of an
  // interrupted fetch is found and replaced.
  uint64_t hash = nameHash(std::string_view(path).substr(start));
  return path.substr(0, start) + format(".zpdl-%016llx", static_cast<unsigned long long>(hash)) +
         suffix;
}

bool fetchToFile(const std::string& url, const std::string& path, FetchOptions options,
                 const std::string& expectDigest, bool gzip, int64_t expectSize, int attempts,
                 const FetchAttemptLog& log, int64_t maxReceived,
                 const std::string& expectSha256) {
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
  what.expectSha256 = expectSha256;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    FetchResult r = easy ? fetchFile(easy.get(), options, what) : FetchResult();
    if (r.ok) return true;
    if (log) log(fetchFailureLine(r, url, path, expectDigest, expectSize), r);
    if (r.shaMismatch) return false;  // the same wrong file again would prove nothing new
    if (options.absenceIsAnswer && (r.status == 404 || r.status == 410)) return false;
    if (attempt < attempts) {
      int shift = attempt - 1 < kMaxPauseShift ? attempt - 1 : kMaxPauseShift;
      std::this_thread::sleep_for(std::chrono::milliseconds(250 << shift));
    }
  }
  return false;
}

}  // namespace zp
