// The library's one streaming fetch: libcurl's global set-up and easy handles, a transfer core
// that hands a response body to a sink piece by piece, and the sinks of the library's callers
// (a file checked and put in place whole, the body buffer of a zp_curl record).
//
// A package is never held in memory: its bytes are digested and, for a gzip package, inflated as
// they arrive, straight into a temporary file beside the target. Only a file that is complete,
// with the expected digest and size, ever takes the target's place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/crypto.h"
#include "runtime/file_kit.h"
#include "runtime/inflater.h"
#include "runtime/md5_internal.h"

struct zp_curl;

namespace zp {

// libcurl's global set-up (CURL_GLOBAL_ALL), held by a count under a lock: the first hold sets
// libcurl up, the last release tears it down, from any thread.
class CurlGlobal {
 public:
  // libcurl's result code; 0 means a hold was taken and must be released.
  [[nodiscard]] static int acquire();
  // Drops one hold; a release without a hold is ignored.
  static void release();
};

// A hold on CurlGlobal for one scope.
class CurlGlobalHold {
 public:
  CurlGlobalHold() : code_(CurlGlobal::acquire()) {}
  ~CurlGlobalHold() {
    if (code_ == 0) CurlGlobal::release();
  }
  CurlGlobalHold(const CurlGlobalHold&) = delete;
  CurlGlobalHold& operator=(const CurlGlobalHold&) = delete;
  bool ok() const { return code_ == 0; }
  int code() const { return code_; }

 private:
  int code_;
};

// Owns one libcurl easy handle (a CURL*, kept as void* so that callers need no libcurl header).
class EasyHandle {
 public:
  EasyHandle();  // a new handle; get() is NULL when libcurl cannot make one
  explicit EasyHandle(void* easy) : easy_(easy) {}  // takes over easy (NULL allowed)
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  void* get() const { return easy_; }
  void* release();  // the caller's now (free with curl_easy_cleanup)
  explicit operator bool() const { return easy_ != nullptr; }

 private:
  void* easy_;
};

// One GET.
struct FetchOptions {
  std::string url;
  int connectTimeout = 0;   // seconds; 0 = libcurl's default
  int timeoutSeconds = 0;   // whole transfer; 0 = no overall limit
  // A transfer slower than one byte a second for this long is aborted (28, a time-out): a server
  // that stopped sending must not hang a transfer without an overall limit. 0 = never.
  int lowSpeedSeconds = 60;
  // A transfer that has received nothing for this long is abandoned as timed out (28), measured
  // from the last byte rather than as a rate, so a stall ends one window after the last byte
  // whatever came before. 0: only lowSpeedSeconds applies.
  int stallSeconds = 0;
  // For the request and every redirect: a URL from a manifest must not reach local files or
  // other protocols.
  std::string protocols = "http,https";
  long maxRedirects = 10;
  long receiveBuffer = 512 * 1024;
  // When set and true, the transfer is abandoned at once (42, aborted): a host stopping an
  // update must not wait for a stalled server. The flag's owner keeps it alive for the transfer.
  const std::atomic<bool>* cancel = nullptr;
  // When set, every body byte that arrives is added to it as it arrives, for progress figures.
  std::atomic<int64_t>* arrived = nullptr;
  // A range request: "N-" asks for the bytes from N on, and ifRange (a validator the server gave)
  // makes the server send the whole body instead when its file is no longer that one.
  std::string range;
  std::string ifRange;
  // fetchToFile: a 404 or 410 answers the question, and asking again would only wait. For a file
  // a release need not have, such as the required-files archive of one without required files.
  bool absenceIsAnswer = false;
};

// What the final response said of its body before the first byte of it.
struct ResponseHead {
  long status = 0;
  std::string etag;
  std::string lastModified;
  std::string contentRange;
};

// Where the bytes of a response body go.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // Once, before the final response's first body piece; false ends the transfer (23).
  virtual bool begin(const ResponseHead&) { return true; }
  // Each piece of the final response's body, with that response's HTTP status. false ends the
  // transfer, which libcurl then reports as a write error (23).
  virtual bool write(long status, const char* data, size_t length) = 0;
};

struct TransferResult {
  int code = -1;    // libcurl's result (0 = the transfer completed); -1 without a handle
  long status = 0;  // HTTP status of the final response, 0 when none arrived
};

// Resets easy and runs one blocking GET of options.url into sink. Redirects are followed.
[[nodiscard]] TransferResult runTransfer(void* easy, const FetchOptions& options,
                                         TransferSink& sink);

// What to do with a body fetched into a file.
struct FileFetch {
  // The body streams into exactly this file (a leftover there is replaced; missing folders are
  // made). It is removed again unless the fetch is ok.
  std::string tempPath;
  // Empty: a complete temporary stays for the caller. Otherwise it is renamed over target.
  std::string target;
  bool gzip = false;          // inflate the body on the way (the file gets the inflated bytes)
  int64_t expectSize = -1;    // bytes the file must get; -1: any
  std::string expectDigest;   // MD5 of the body as received, hex in either case; empty: any
  // SHA-256 of the body as received, hex in either case; empty: not computed. When given, it
  // settles the body in place of expectDigest (its MD5 is then not computed at all): a body of
  // another SHA-256 is no publisher's file, see shaMismatch.
  std::string expectSha256;
  // Body bytes beyond which the transfer stops at once, whatever the inflated size: a body that
  // never ends is not read for the whole time-out. -1: no bound. For a gzip package this is the
  // package's own size.
  int64_t maxReceived = -1;
  // Resumable: the body as received is kept in this file, and what the server said of it (the
  // digest wanted and the server's validator) in partialPath + ".meta". A fetch that breaks off
  // keeps both; the next fetch for the same digest feeds what is there through the checks again
  // and asks the server only for the rest. For a plain body the partial is the file itself and
  // tempPath should be partialPath too. Needs expectDigest. Empty: not resumable.
  std::string partialPath;
  bool startWriteback = false;  // the finished file starts on its way to the disk when closed
  // Permission bits a file this fetch creates is given, less the process's creation mask. A file
  // it goes on with (see resumed) keeps the mode it has.
  unsigned createMode = 0666;
};

// How one fetch into a file went.
struct FetchResult {
  int code = -1;        // libcurl's result (0 = the transfer completed)
  long status = 0;      // HTTP status of the final response
  bool ok = false;      // code 0, status 200, the file complete, digest and size right (and
                        // renamed into place when a target was given)
  bool digestMismatch = false;
  bool shaMismatch = false;  // whole and of the right size, but not of the SHA-256 asked for
  std::string digest;   // MD5 of the bytes received, upper-case hex (when the body was complete)
  int unpackResult = 0; // non-zero: arrived whole and right but could not be inflated to size:
                        // an Inflater code, or 1 for a wrong length
  bool writeFailed = false;
  bool tooLong = false;       // a plain body ran past expectSize, or any body past
                              // maxReceived, and was cut off at once
  bool overBound = false;     // the body ran past maxReceived (tooLong is then set too)
  int64_t bound = -1;         // the maxReceived the fetch had
  bool renameFailed = false;  // all was right, but the file could not take the target's place
  int renameErrno = 0;
  int writeErrno = 0;         // with writeFailed: the system's reason (ENOSPC for a full disk)
  int64_t received = 0;       // body bytes of the file, those of a resumed partial included
  int64_t resumed = 0;        // of those, bytes an earlier fetch had kept
  bool restarted = false;     // a partial was kept, but the server sent the whole body again
  bool rangeRefused = false;  // the server answered a range request with another range
  // Where the complete file is when ok and no target was given: tempPath, or partialPath for a
  // resumable plain body.
  std::string outputPath;
};

// The sink of a fetch into a file. Only a 200 response's body is the file: any other body is
// discarded. A plain body longer than expectSize ends the transfer at once.
class FileSink : public TransferSink {
 public:
  explicit FileSink(FileFetch what) : what_(std::move(what)) {
    if (!what_.expectSha256.empty()) sha256_.emplace();
  }
  // A sink never settled (finish() not reached, or left by an exception) leaves no temporary.
  ~FileSink() override;
  // Before the transfer: takes up the partial of an earlier fetch when its digest is this fetch's
  // and it has a validator, and sets options' range to ask for the rest. true when the partial
  // already holds the whole body: there is nothing to fetch, finish(0, 200) settles it.
  bool prepare(FetchOptions* options);
  bool begin(const ResponseHead& head) override;
  bool write(long status, const char* data, size_t length) override;
  // Settles the outcome once the transfer ended with code and status: an ok file is renamed into
  // place or kept as the complete temporary; anything else leaves no temporary (and the target
  // as it was). An empty 200 body still makes its (empty) file.
  [[nodiscard]] FetchResult finish(int code, long status);

 private:
  bool open();
  bool writeOut(const void* data, size_t length);
  // Digests a body piece, keeps it in the partial when it arrived now, and writes it (inflated
  // for gzip) to the file being made.
  bool take(const char* data, size_t length, bool arrived);
  bool startPartial(const std::string& validator);
  void dropPartial();
  void restartDigests();
  bool plainPartial() const { return keepingPartial_ && !what_.gzip; }

  FileFetch what_;
  AtomicFile file_;     // the file being made (unless it is the partial itself)
  AtomicFile partial_;  // the body as received, when resumable
  Md5 md5_;
  std::optional<Sha256> sha256_;  // only when a SHA-256 is asked for
  bool keepingPartial_ = false;
  bool settled_ = false;
  int writeErrno_ = 0;
  int64_t resumed_ = 0;
  bool restarted_ = false;
  bool rangeRefused_ = false;
  std::optional<Inflater> inflater_;
  bool discard_ = false;
  bool writeFailed_ = false;
  bool tooLong_ = false;
  bool overBound_ = false;
  int64_t received_ = 0;
  int64_t produced_ = 0;
};

// The partial-body record (FileFetch::partialPath + ".meta"): the digest the body must have and
// the server's validator of it. false when text is not such a record, or its validator could not
// be sent back in a header.
bool parsePartialRecord(std::string_view text, std::string* digest, std::string* validator);
std::string partialRecord(const std::string& digest, const std::string& validator);

// runTransfer into a FileSink (after its prepare()), then its finish().
[[nodiscard]] FetchResult fetchFile(void* easy, const FetchOptions& options,
                                    const FileFetch& what);

// Appends a body to a zp_curl record's body buffer, by the rules of zp_curl transfers: a size
// hint sizes the first allocation only, the buffer doubles as it grows, a body is never cut.
class MemorySink : public TransferSink {
 public:
  explicit MemorySink(zp_curl* record) : record_(record) {}
  bool write(long status, const char* data, size_t length) override;
  // Appends count bytes; returns count, or 0 when memory ran out (nothing appended).
  static size_t append(zp_curl* record, const char* data, size_t count);

 private:
  zp_curl* record_;
};

// The log line of a failed attempt of fetchToFile, newline included:
//   "fetch rename error. path=%s errno=%d", "fetch digest error. url=%s md5=%s want=%s",
//   "unzip error. fileName=%s ret=%d 2", "fetch bound error. url=%s limit=%lld",
//   "fetch size error. url=%s want=%lld", "fetch sha256 error. url=%s",
//   "fetch error. url=%s code=%d status=%ld write=%d".
std::string fetchFailureLine(const FetchResult& result, const std::string& url,
                             const std::string& path, const std::string& expectDigest,
                             int64_t expectSize);

// Called after each failed attempt with its result and log line.
using FetchAttemptLog = std::function<void(const std::string& line, const FetchResult& attempt)>;

// Fetches url to path whole, in up to attempts attempts with pauses of 250 ms, 500 ms, ... between
// them: streamed into a temporary beside it (path + ".zpdl", or a short name in the same folder
// when path's last part is too long for the suffix) and renamed into place when complete and
// right. url replaces options.url; a body longer than maxReceived bytes (-1: no bound) fails at
// once. CurlGlobal is held around it. true when path now holds the file.
// A body of the wrong SHA-256 (expectSha256, when given) ends the attempts at once.
[[nodiscard]] bool fetchToFile(const std::string& url, const std::string& path,
                               FetchOptions options, const std::string& expectDigest, bool gzip,
                               int64_t expectSize, int attempts, const FetchAttemptLog& log,
                               int64_t maxReceived = -1, const std::string& expectSha256 = "");

// The temporary a fetch of path streams into: path + ".zpdl", or, when path's last part cannot
// take the suffix within a folder entry's 255 bytes, a name in the same folder made of a hash of
// that part.
std::string downloadTempPath(const std::string& path);

}  // namespace zp
