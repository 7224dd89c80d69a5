// Signed releases on the installation's side: the statement is fetched and checked before
// anything else of the release, every file it vouches for is checked against it before use, and
// the installation keeps the last statement it accepted so that an older one is refused.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "engine/common/launch.h"
#include "engine/update/run.h"
#include "platform/file_system.h"
#include "runtime/crypto.h"
#include "runtime/file_kit.h"
#include "runtime/transfer.h"

namespace engine::update {
namespace {

// The waits between the attempts are worked out in fetchText; none follows the last one.
constexpr int kStatementAttempts = 3;
constexpr int kStatementSeconds = 60;
constexpr int kFirstConnectSeconds = 15;

// A body collected in memory up to a bound; a longer one ends the transfer.
class BoundedText : public zp::TransferSink {
 public:
  // The bound is inclusive and counts body bytes only.
  explicit BoundedText(int64_t bound) : bound_(bound) {}
  bool write(long status, const char* data, size_t length) override {
    // Returning true drops the page but lets the transfer end normally, so fetchText still gets
    // the status and can report it, for example as HTTP 404.
    if (status != 200) return true;  // an error page is no statement
    // Tested before appending, so the text never grows past the bound: with a bound of 100 and 90
    // bytes held, a chunk of 10 is taken and one of 11 is refused whole.
    if (int64_t(text_.size() + length) > bound_) {
      tooLong_ = true;
      return false;
    }
    text_.append(data, length);
    return true;
  }
  std::string& text() { return text_; }
  bool tooLong() const { return tooLong_; }

 private:
  int64_t bound_;
  std::string text_;
  bool tooLong_ = false;
};

// Outcome of fetchText. The code and status are those of the last attempt, and both stay 0 when no
// transfer could be started; text is filled only when ok is set.
struct TextFetch {
  bool ok = false;
  std::string text;
  std::string why;  // when not ok: "HTTP 404", "network error 7", "longer than N bytes"
  int code = 0;
  long status = 0;
};

// GET of url into memory, a few attempts for a network failure; an answer of the server (an
// HTTP status, a body too long) is final.
TextFetch fetchText(UpdateRun& run, const std::string& url, int64_t bound) {
  TextFetch result;
  // Declared before the handle, so it is destroyed after it: the library stays initialized for as
  // long as the handle exists.
  zp::CurlGlobalHold global;
  zp::EasyHandle easy;
  if (!global.ok() || !easy) {
    result.why = "the transfer library cannot start";
    return result;
  }
  zp::FetchOptions options;
  options.url = url;
  options.connectTimeout = run.connectTimeout > 0 ? run.connectTimeout : kFirstConnectSeconds;
  options.timeoutSeconds = kStatementSeconds;
  // Passed by address, so a cancellation raised while a transfer is running can still be seen by
  // it.
  options.cancel = &run.cancelTransfers;
  for (int attempt = 1; attempt <= kStatementAttempts; ++attempt) {
    // A new sink for each attempt, or the part received before a broken connection would be joined
    // to the next attempt's body.
    BoundedText sink(bound);
    zp::TransferResult t = zp::runTransfer(easy.get(), options, sink);
    result.code = t.code;
    result.status = t.status;
    // Comes before the look at the code: the sink itself stopped this transfer, and treating that
    // as a network error would fetch the same oversized body again.
    if (sink.tooLong()) {
      result.why = "longer than " + std::to_string(bound) + " bytes";
      return result;
    }
    if (t.code == 0 && t.status == 200) {
      result.ok = true;
      result.text = std::move(sink.text());
      return result;
    }
    if (t.code == 0) {
      result.why = "HTTP " + std::to_string(t.status);
      return result;
    }
    result.why = "network error " + std::to_string(t.code);
    run.log.line("fetch error. url=%s code=%d status=%ld write=0\n", url.c_str(), t.code, t.status);
    if (attempt < kStatementAttempts) {
      // The shift doubles the wait: 250 ms after the first attempt, 500 ms after the second.
      std::this_thread::sleep_for(std::chrono::microseconds(250000u << (attempt - 1)));
    }
  }
  return result;
}

bool readSmallFile(const std::string& path, std::string* text) {
  return zp::readWholeFile(path, text);
}

}  // namespace

// Records a refusal but stops nothing by itself, so callers return false right after it. Clearing
// authenticated is what later makes settleStatement discard the fetched manifest; planning also
// turns the plan's status to untrusted.
void refuseRelease(UpdateRun& run, const std::string& why, const std::string& url,
                   const std::string& path, bool planning) {
  {
    std::lock_guard<std::mutex> lock(run.trust.refusalMutex);
    // The first reason stays, since later refusals are often its consequences; it is cut to the
    // buffer's size, while the log line below has each reason in full.
    if (run.trust.refusal[0] == '\0')
      std::snprintf(run.trust.refusal, sizeof run.trust.refusal, "%s", why.c_str());
  }
  run.trust.authenticated = false;
  if (planning) run.planStatus = ZP_PLAN_UNTRUSTED;
  recordFailure(run, ZP_FAIL_UNTRUSTED, 0, 0, 0, url, path);
  run.log.line("release refused: %s\n", why.c_str());
}

// Decides whether this run needs signatures and, if so, takes the served statement after its
// signature, expiry and counter have passed, in that order. True also means that no keys are
// configured; required then stays false and the later checks here let everything through. Both
// base and root must end with a slash, as names are appended directly.
bool acceptStatement(UpdateRun& run, const std::string& base, const std::string& root) {
  Trust& trust = run.trust;
  trust.required = false;
  trust.authenticated = false;
  trust.statement = common::Statement();
  trust.statementText.clear();
  trust.manifestFetched.clear();
  trust.packages.clear();
  {
    std::lock_guard<std::mutex> lock(trust.refusalMutex);
    trust.refusal[0] = '\0';
  }
  // A key setting that is present wins even when it is empty; the launch keys are used only when
  // it was not set at all.
  const char* keyText = run.settings.trustedKeysSet ? run.settings.trustedKeys.c_str()
                                                    : common::launchTrustedKeys();
  std::vector<zp::PublicKey> keys;
  std::string why;
  if (!common::parseKeyList(keyText != nullptr ? keyText : "", &keys, &why)) {
    // A key that cannot be read must not silently turn authentication off.
    trust.required = true;
    refuseRelease(run, why, "", "");
    return false;
  }
  if (keys.empty()) return true;
  trust.required = true;

  // The changing query keeps a cache that goes by the full address from answering with an earlier
  // statement.
  const std::string url = base + common::kStatementName + "?t=" + std::to_string(time(nullptr));
  TextFetch fetched = fetchText(run, url, common::kStatementBytes);
  if (!fetched.ok) {
    refuseRelease(run, "the release has no readable signed statement " + base +
                           common::kStatementName + " (" + fetched.why + ")",
                  url, "");
    return false;
  }
  common::Statement statement;
  // The expiry and counter below mean something only once the signature holds, so nothing is read
  // from the statement before this.
  if (!common::verifyStatement(fetched.text, keys, &statement, &why)) {
    refuseRelease(run, "the signed statement " + base + common::kStatementName + " is refused: " +
                           why, url, "");
    return false;
  }
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // The allowance tolerates a local clock that runs ahead. If it were 300 seconds and the expiry
  // 1000, a time of 1300 would pass and 1301 would be refused.
  if (now > statement.expires + common::kClockSkewSeconds) {
    refuseRelease(run, "the signed statement of release " + statement.release + " expired on " +
                           common::utcText(statement.expires), url, "");
    return false;
  }
  const std::string kept = root + common::kStatementName;
  std::string keptText;
  common::Statement accepted;
  // With no kept statement, as on a first install, there is no counter to compare with and the
  // served one is taken.
  if (readSmallFile(kept, &keptText)) {
    if (!common::readStatement(keptText, &accepted, &why)) {
      // Only this program writes it: damage there is logged, and the served statement, checked
      // above, is taken on its own merits.
      run.log.line("kept statement unreadable. path=%s reason=%s\n", kept.c_str(), why.c_str());
    } else if (statement.counter < accepted.counter) {
      // Only a lower counter is refused. With 7 kept, a served 7 passes, so the same release can
      // be updated or repaired again, and 6 does not.
      refuseRelease(run, "the signed statement of release " + statement.release +
                             " is older than the one this installation has (counter " +
                             std::to_string(statement.counter) + " below " +
                             std::to_string(accepted.counter) + ", release " + accepted.release +
                             "): a rollback",
                    url, kept);
      return false;
    }
  }
  run.log.line("signed statement accepted. release=%s counter=%lld expires=%s\n",
               statement.release.c_str(), static_cast<long long>(statement.counter),
               common::utcText(statement.expires).c_str());
  // Stored only after every check, and after the log line above that still reads the local
  // statement. The text is kept exactly as served because settleStatement writes it to disk for
  // the next run's comparison.
  trust.statement = std::move(statement);
  trust.statementText = std::move(fetched.text);
  trust.authenticated = true;
  return true;
}

// Ties the manifest to the accepted statement, so it must run after acceptStatement. The first
// mismatch gives the reason; the archive is compared only when the statement has one.
bool manifestMatchesStatement(UpdateRun& run) {
  if (!run.trust.required) return true;
  const common::Statement& s = run.trust.statement;
  auto named = [&run](const char* key) {
    const char* value = manifestValue(run, key);
    // A missing key becomes an empty string, because building a string from null is undefined; it
    // then simply compares as different from a signed name.
    return std::string(value != nullptr ? value : "");
  };
  std::string why;
  if (run.release != s.release) {
    why = "update.xml names release " + run.release + ", the signed statement " + s.release;
  } else if (named("Remote") != s.database.name) {
    why = "update.xml names the release database " + named("Remote") +
          ", the signed statement " + s.database.name;
  } else if (s.archive.present() && named("Require") != s.archive.name) {
    why = "update.xml names the required-files archive " + named("Require") +
          ", the signed statement " + s.archive.name;
  }
  if (why.empty()) return true;
  refuseRelease(run, why, "", "");
  return false;
}

// Fills the digests that signedDigest looks up. The text is hashed before it is parsed, so the
// parser sees only bytes the signed statement vouches for.
bool loadPackageList(UpdateRun& run) {
  if (!run.trust.required) return true;
  const common::FileSeal& seal = run.trust.statement.packages;
  const std::string url = run.cdnBase + run.release + "/" + seal.name;
  // The signed size is the bound: a longer list ends during the transfer, and a shorter one fails
  // the digest comparison.
  TextFetch fetched = fetchText(run, url, seal.size);
  std::string why;
  if (!fetched.ok) {
    why = "the signed package list " + url + " cannot be had (" + fetched.why + ")";
  } else if (zp::sha256Hex(fetched.text) != seal.sha256) {
    why = "the package list " + url + " differs from the signed statement";
  } else if (!common::parsePackageList(fetched.text, &run.trust.packages, &why)) {
    why = "the signed package list " + url + " is unreadable: " + why;
  }
  if (why.empty()) return true;
  refuseRelease(run, why, url, "");
  return false;
}

// Null when md5 is null or not listed. The pointer leads into the run's package table and is dead
// once acceptStatement clears that table for another run.
const std::string* signedDigest(const UpdateRun& run, const char* md5) {
  if (md5 == nullptr) return nullptr;
  std::string key(md5);
  // The table is searched in upper case, so 0a1f is looked up as 0A1F. The cast matters because
  // toupper is undefined for negative char values.
  for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto it = run.trust.packages.find(key);
  return it != run.trust.packages.end() ? &it->second : nullptr;
}

// Ends the run's trust handling: the fetched manifest has waited under a name of its own, and here
// it either replaces update.xml or is deleted, which leaves the installed one untouched.
void settleStatement(UpdateRun& run) {
  Trust& trust = run.trust;
  if (!trust.required || trust.manifestFetched.empty()) return;
  const std::string manifest = run.localRoot + "update.xml";
  // Either sign is enough, since a refusal outside planning clears authenticated without changing
  // the plan's status.
  const bool refused = run.planStatus == ZP_PLAN_UNTRUSTED || !trust.authenticated;
  if (refused) {
    (void)platformRemoveFile(trust.manifestFetched);
    return;
  }
  if (!platformRename(trust.manifestFetched, manifest)) {
    run.log.line("fetch rename error. path=%s errno=%d\n", manifest.c_str(), errno);
  }
  // Kept only once the release is taken, so that a refused one never raises the counter.
  zp::AtomicFile file;
  const std::string kept = run.localRoot + common::kStatementName;
  // The order matters: commit is reached only when the whole text was written, so a failed write
  // does not replace the previous statement.
  if (!file.open(kept, 0644) ||
      !file.write(trust.statementText.data(), trust.statementText.size()) ||
      file.commit() != zp::AtomicFile::Outcome::kOk) {
    run.log.line("statement keep error. path=%s errno=%d\n", kept.c_str(), file.error());
  }
}

}  // namespace engine::update
