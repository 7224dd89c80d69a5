/*
 * Turns the failure record of an update into one sentence for the user, naming what failed, where
 * and why. The describe functions read the same record: describeFetch looks at the HTTP status and
 * transfer code first, while describeWrite relies on the path and system error. describeDownloads
 * builds on describeFetch and adds the last attempt. They keep no state and return new strings.
 */
#include "tools/zpupdate/failure.h"

#include <cerrno>
#include <cstring>

#include "platform/file_system.h"
#include "tools/common/progress.h"

namespace {

// The transfer library's codes a user meets; any other is named by its number, which the
// engine log explains.
const char* transferText(int code) {
  // Null means that the code has no text here, and describeFetch then prints the number.
  switch (code) {
    case 1: return "the URL's protocol is not supported (use http:// or https://)";
    case 3: return "the URL is malformed";
    case 5: return "the proxy's host name cannot be resolved";
    case 7: return "the connection was refused";
    case 28: return "no answer within the time-out";
    case 35: return "the TLS handshake failed";
    case 47: return "too many redirects";
    case 52: return "the server closed the connection without an answer";
    case 55: case 56: return "the connection broke off";
    case 60: return "the server's certificate is not trusted";
    case 77: return "the trusted certificates cannot be read";
    default: return nullptr;
  }
}

}  // namespace

std::string urlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  // The last '@' counts, so one inside a password does not cut the host short.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 address has colons of its own, so it is taken up to its bracket: "[::1]:80" gives
  // "[::1]". Cutting at the first colon would leave "[".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string describeFetch(const std::string& what, const zp_update_failure& failure,
                          const std::string& fallbackUrl) {
  // The length is bounded by the field's size, so a field filled to its end without a terminating
  // zero is not read past.
  std::string url(failure.url, strnlen(failure.url, sizeof failure.url));
  if (url.empty()) url = fallbackUrl;
  std::string text = what + (url.empty() ? "" : " " + url);
  std::string cause;
  // The first cause that applies wins, from the server's answer down to the local system error.
  // With none, the text ends after the URL.
  if (failure.http_status >= 300) {
    cause = "the server answered HTTP " + std::to_string(failure.http_status);
  } else if (failure.transfer_code == 6) {
    cause = "the host " + urlHost(url) + " cannot be resolved";
  } else if (failure.transfer_code == 7) {
    cause = "the connection to " + urlHost(url) + " was refused";
  } else if (failure.transfer_code != 0) {
    const char* known = transferText(failure.transfer_code);
    cause = known != nullptr ? known
                             : "network error " + std::to_string(failure.transfer_code);
  } else if (failure.system_error != 0) {
    cause = std::strerror(failure.system_error);
  } else if (failure.kind == ZP_FAIL_RELEASE_DB) {
    cause = "it arrived but cannot be read, or holds no file without being made empty on "
            "purpose (enciphered? see the engine log)";
  }
  return cause.empty() ? text : text + ": " + cause;
}

namespace {

std::string pathOf(const zp_update_failure& failure) {
  return std::string(failure.path, strnlen(failure.path, sizeof failure.path));
}

}  // namespace

std::string describeWrite(const zp_update_failure& failure, const std::string& root,
                          int64_t stillNeeded) {
  std::string path = pathOf(failure);
  // Without a recorded path, the installation folder is the best place to name.
  if (path.empty()) path = root;
  if (!platformIsDiskFull(failure.system_error)) {
    return "cannot write " + path + describeSystemError(failure);
  }
  // What the user must free is room on the installation's disk, not one file.
  std::string text =
      "the disk of " + root + " is full (writing " + path + describeSystemError(failure) + ")";
  // Zero or less adds no figure. The exact byte count follows the rounded size.
  if (stillNeeded > 0) {
    text += "; the update needs about " + Progress::formatBytes(double(stillNeeded)) + " (" +
            std::to_string(stillNeeded) + " bytes) more";
  }
  return text;
}

std::string describeDownloads(const zp_update_failure& failure, const std::string& file,
                              int attempt, const std::string& lastReason) {
  // The empty fallback leaves the URL out when the record has none.
  std::string text = describeFetch("a package failed too many attempts in a row", failure, "");
  if (!lastReason.empty()) {
    text += "; attempt " + std::to_string(attempt) + " for " + file + ": " + lastReason;
  }
  return text;
}

std::string describeBusy(const zp_update_failure& failure, const std::string& root) {
  // The lock's path is named only if the record holds one.
  const std::string lock = pathOf(failure);
  return "another update is running in the installation folder " + root +
         (lock.empty() ? "" : " (it holds " + lock + ")") + "; try again once it has ended";
}

std::string describeSystemError(const zp_update_failure& failure) {
  // Brings its own leading ": ", so callers append it without a test; a zero error adds nothing.
  return failure.system_error != 0 ? std::string(": ") + std::strerror(failure.system_error) : "";
}
