#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The resolver has no time-out of its own. It runs on a thread of its own that owns its result,
// so the caller can give up at the deadline and the late answer is dropped by the thread.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool found = false;
  sockaddr_in address{};
};

bool resolveIpv4(const std::string& host, sockaddr_in* address, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      bool found = false;
      sockaddr_in first{};
      if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result) {
        memcpy(&first, result->ai_addr, sizeof first);
        found = true;
      }
      if (result) freeaddrinfo(result);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->found = found;
      lookup->address = first;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {
    return false;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return false;
  if (!lookup->found) return false;
  *address = lookup->address;
  return true;
}

// Names the resolver would have to ask a name server about although they cannot be host names
// (blanks, control characters): refused here, before any query leaves the machine.
bool plausibleHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, msLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool platformSendRequest(const std::string& host, uint16_t port, const std::string& request,
                         int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!plausibleHostName(host)) return false;
  sockaddr_in address{};
  if (!resolveIpv4(host, &address, deadline)) return false;
  address.sin_port = htons(port);

  Socket s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return false;
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS || !waitFor(s.fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitFor(s.fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }

  // The reply is read to its end so the server sees an orderly close, and thrown away.
  char buffer[1024];
  for (;;) {
    ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    if (!waitFor(s.fd, POLLIN, deadline)) return true;
  }
}
