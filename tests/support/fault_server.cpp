/*
 * Serves files over HTTP with one accepting thread and one thread for each connection it takes.
 * acceptLoop passes a socket to handle, which reads the request head, takes the next scripted
 * fault of the path from nextFault and sends an answer spoiled in that way. The scripts, counters,
 * journal and thread list are shared under mutex_, while the settings and the stop flag are
 * atomics. A server runs once: stopping_ is never cleared, so start() after stop() would give an
 * accept loop that ends at once.
 */
#include "tests/support/fault_server.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/sockets.h"
#include "tests/support/tempdir.h"

namespace {

constexpr int kMaxConnections = 32;
// Checked before each read of up to 1024 bytes, so a request can grow to 9215 bytes before reading
// ends.
constexpr size_t kMaxHeader = 8192;

// Sends all of data; false when the peer went away, or once the server stops while the peer
// reads nothing.
bool sendAll(int fd, const char* data, size_t length, const std::atomic<bool>& stopping) {
  while (length > 0) {
    long n = testnet::sendSome(fd, data, length);
    if (n < 0 && testnet::wouldBlock()) {
      if (stopping.load()) return false;
      // Waits in slices of 200 ms, so that the stop flag is looked at again even when the peer
      // never reads.
      pollfd p = testnet::pollEntry(fd, POLLOUT);
      testnet::pollSockets(&p, 1, std::chrono::milliseconds(200));
      continue;
    }
    if (n <= 0) return false;
    data += n;
    length -= size_t(n);
  }
  return true;
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(nativePath(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // An empty file sets the fail bit of s, not of in, and still counts as read, with an empty
  // result.
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// extra goes between two header lines, so it must be empty or whole lines that each end in CRLF.
std::string header(int status, const char* reason, size_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "Connection: close\r\n\r\n";
}

// A header's value in a request, or "".
std::string requestHeader(const std::string& request, const std::string& name) {
  std::string lower = request;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the name to the start of a line, so a search for Range does not
  // stop inside If-Range. Lowering keeps the length, so a position in lower is valid in request,
  // whose value is returned in its own case.
  std::string key = "\r\n" + name + ":";
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t start = request.find_first_not_of(' ', at + key.size());
  size_t end = request.find("\r\n", start);
  return request.substr(start, end - start);
}

std::string etagOf(const std::string& body) {
  uint64_t hash = 1469598103934665603ull;
  // Multiplication wraps at 64 bits. The tag depends on the bytes alone, so the same content gets
  // the same tag in every request.
  for (char c : body) hash = (hash ^ uint8_t(c)) * 1099511628211ull;
  // Appended piece by piece: GCC 12 misreads "\"" + text + "\"" here (-Wrestrict).
  std::string tag = "\"";
  tag += std::to_string(hash);
  tag += '"';
  return tag;
}

}  // namespace

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::None: return "none";
    case Fault::NotFound: return "404";
    case Fault::ServerError: return "500";
    case Fault::Truncate: return "truncate";
    case Fault::Corrupt: return "corrupt";
    case Fault::Stall: return "stall";
    case Fault::Drop: return "drop";
    case Fault::Oversize: return "oversize";
    case Fault::Replaced: return "replaced";
  }
  return "?";
}

// handle appends a path without its leading slash, so a root such as "rel" must become "rel/". An
// empty root stays empty and makes the paths relative to the working directory.
FaultServer::FaultServer(std::string root) : root_(std::move(root)) {
  if (!root_.empty() && root_.back() != '/') root_ += '/';
}

FaultServer::~FaultServer() { stop(); }

bool FaultServer::start() {
  listenFd_ = testnet::tcpSocket();
  if (listenFd_ < 0) return false;
  testnet::reuseAddress(listenFd_);
  // Port 0 lets the system choose a free port, which localPort reads back once the socket listens.
  sockaddr_in addr = testnet::loopbackAddress(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    testnet::closeSocket(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = testnet::localPort(listenFd_);
  // Started last, because acceptLoop uses listenFd_ from its first step.
  acceptor_ = std::thread(&FaultServer::acceptLoop, this);
  return true;
}

void FaultServer::stop() {
  // Only the first call does the work, so the destructor can follow an explicit stop().
  if (stopping_.exchange(true)) return;
  stopCv_.notify_all();
  // The acceptor is joined first because it is the one that adds handlers; after this the list no
  // longer grows.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it: a handler locks mutex_ itself in nextFault
    // and sendBody, and would never finish if stop() held it while joining.
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
  testnet::closeSocket(listenFd_);
  listenFd_ = -1;
}

std::string FaultServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FaultServer::script(const std::string& suffix, std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Order matters, as nextFault uses the first entry that matches: a script for "ABC.pkg" must be
  // added before one for ".pkg" to have an effect.
  scripts_.emplace_back(suffix, std::move(faults));
}

int FaultServer::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FaultServer::journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

long long FaultServer::bytesSent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bytesSent_.find(path);
  return it == bytesSent_.end() ? 0 : it->second;
}

bool FaultServer::sendBody(int fd, const std::string& path, const char* data, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before sending, so a client that already holds the body finds it in the total.
    bytesSent_[path] += static_cast<long long>(length);
  }
  return sendAll(fd, data, length, stopping_);
}

int FaultServer::served(Fault fault) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = served_.find(fault);
  return it == served_.end() ? 0 : it->second;
}

Fault FaultServer::nextFault(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // n is the number of earlier requests for this same path. With {NotFound, Corrupt} the first
  // request gets the 404, the second the changed byte, and the third is served right; another path
  // with the same suffix starts again at the first fault.
  int n = counts_[path]++;
  Fault fault = Fault::None;
  for (const auto& [suffix, faults] : scripts_) {
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (n < int(faults.size())) fault = faults[size_t(n)];
      // The search ends at the first matching suffix even when its faults are used up, so a later
      // script does not take over.
      break;
    }
  }
  journal_.push_back(path + " " + faultName(fault));
  served_[fault]++;
  return fault;
}

// Waits up to seconds unless the server stops first; true when the full pause passed.
bool FaultServer::pause(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the value of the predicate: true means the server stopped, hence the
  // negation.
  return !stopCv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return stopping_.load(); });
}

void FaultServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p = testnet::pollEntry(listenFd_, POLLIN);
    // The short timeout brings the loop back to the stop flag ten times a second when no client
    // comes.
    if (testnet::pollSockets(&p, 1, std::chrono::milliseconds(100)) <= 0) continue;
    int fd = testnet::acceptConnection(listenFd_);
    if (fd < 0) continue;
    if (active_.load() >= kMaxConnections) {
      testnet::closeSocket(fd);
      continue;
    }
    // Raised here and not in the new thread, so the next check of the limit counts this connection
    // even if its thread has not begun.
    active_++;
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.emplace_back([this, fd] {
      handle(fd);
      // handle returns from many places without closing, so the socket is closed here for all of
      // them. The finished thread stays in handlers_ until stop() joins it.
      testnet::closeSocket(fd);
      active_--;
    });
  }
}

void FaultServer::handle(int fd) {
  std::string request;
  char buffer[1024];
  // The whole text is searched after each read, so a blank line split over two reads is still
  // found.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxHeader) {
    pollfd p = testnet::pollEntry(fd, POLLIN);
    if (testnet::pollSockets(&p, 1, std::chrono::milliseconds(200)) <= 0) {
      if (stopping_.load()) return;
      continue;
    }
    long n = testnet::receiveSome(fd, buffer, sizeof buffer);
    if (n < 0 && testnet::wouldBlock()) continue;
    if (n <= 0) return;
    request.append(buffer, size_t(n));
  }
  // "GET /v1/ABC.pkg?x=1 HTTP/1.1" gives the method GET and the path "v1/ABC.pkg"; counters,
  // scripts and the file lookup all use this form.
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  std::string path = target.substr(0, target.find('?'));
  if (!path.empty() && path[0] == '/') path.erase(0, 1);

  // Asked before the file is looked up, so a request for a missing file also counts and uses up a
  // fault.
  Fault fault = nextFault(path);
  std::string body;
  bool found = method == "GET" && path.find("..") == std::string::npos && readFile(root_ + path, &body);
  if (fault == Fault::Drop) return;
  if (fault == Fault::NotFound || (!found && fault == Fault::None)) {
    std::string text = "not found\n";
    std::string h = header(404, "Not Found", text.size());
    sendAll(fd, h.data(), h.size(), stopping_) && sendAll(fd, text.data(), text.size(), stopping_);
    return;
  }
  if (fault == Fault::ServerError) {
    std::string text = "server error\n";
    std::string h = header(500, "Internal Server Error", text.size());
    sendAll(fd, h.data(), h.size(), stopping_) && sendAll(fd, text.data(), text.size(), stopping_);
    return;
  }
  // A fault that spoils the body has nothing to work on without a file, so the connection closes
  // unanswered.
  if (!found) return;
  // Added before the length is taken, so Content-Length covers the extra bytes.
  if (fault == Fault::Oversize) body += std::string(64 * 1024, 'z');
  const Ranges ranges = ranges_.load();
  std::string extra;
  size_t from = 0;
  int status = 200;
  if (fault == Fault::Replaced) {
    // Another version of the file: other bytes, another validator.
    for (char& c : body) c = char(c ^ 0x33);
  }
  if (ranges != Ranges::kNone) {
    // Computed after the body was changed, so a replaced file is described by the tag of its new
    // bytes.
    const std::string tag = etagOf(body);
    extra = "ETag: " + tag + "\r\nAccept-Ranges: bytes\r\n";
    const std::string range = requestHeader(request, "Range");
    const std::string ifRange = requestHeader(request, "If-Range");
    unsigned long long first = 0;
    // For a body of 1000 bytes "bytes=400-" gives a 206 with "bytes 400-999/1000" and 600 bytes.
    // An end given after the dash is not read. A start at or past the size, or an If-Range with
    // another tag, falls back to the whole body with 200.
    if (ranges == Ranges::kHonour && fault != Fault::Replaced &&
        std::sscanf(range.c_str(), "bytes=%llu-", &first) == 1 && first < body.size() &&
        (ifRange.empty() || ifRange == tag)) {
      from = size_t(first);
      status = 206;
      extra += "Content-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
    }
  }
  const char* rest = body.data() + from;
  const size_t length = body.size() - from;
  std::string h = header(status, status == 206 ? "Partial Content" : "OK", length, extra);
  if (!sendAll(fd, h.data(), h.size(), stopping_)) return;
  switch (fault) {
    case Fault::Truncate:
    case Fault::Replaced:
      // The head has announced the full length, so with 1000 bytes the client gets 500 and then
      // the end of the connection.
      sendBody(fd, path, rest, length / 2);
      return;
    case Fault::Corrupt: {
      std::string copy(rest, length);
      // An xor with a value other than zero is sure to change the byte, and the length still fits
      // the head.
      if (!copy.empty()) copy[copy.size() / 2] = char(copy[copy.size() / 2] ^ 0x5A);
      sendBody(fd, path, copy.data(), copy.size());
      return;
    }
    case Fault::Stall:
      sendBody(fd, path, rest, length / 3);
      pause(stallSeconds_.load());
      return;
    default:
      sendBody(fd, path, rest, length);
      return;
  }
}
