#include "platform/platform.h"

#include <winsock2.h>  // before windows.h, which would bring the old socket header

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Once per process; the library stays up until the process ends, as every caller may come back.
bool socketsStarted() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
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
      if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result &&
          result->ai_addrlen >= sizeof first) {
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

enum class Wait { kRead, kWrite, kConnect };

// True when the socket is ready before the deadline. A connection that fails is reported through
// the exception set, not the write set, so waiting for a connection watches both.
bool waitFor(SOCKET s, Wait what, Clock::time_point deadline) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (what == Wait::kRead) FD_SET(s, &readable);
  if (what != Wait::kRead) FD_SET(s, &writable);
  if (what == Wait::kConnect) FD_SET(s, &failed);
  const int ms = msLeft(deadline);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return select(0, &readable, &writable, &failed, &limit) > 0;
}

struct Socket {
  SOCKET s = INVALID_SOCKET;
  ~Socket() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

}  // namespace

bool platformSendRequest(const std::string& host, uint16_t port, const std::string& request,
                         int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!plausibleHostName(host) || !socketsStarted()) return false;
  sockaddr_in address{};
  if (!resolveIpv4(host, &address, deadline)) return false;
  address.sin_port = htons(port);

  // Not inherited: a program the launcher starts meanwhile must not keep the connection open.
  Socket sock;
  sock.s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock.s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  if (ioctlsocket(sock.s, FIONBIO, &nonBlocking) != 0) return false;
  if (connect(sock.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK || !waitFor(sock.s, Wait::kConnect, deadline))
      return false;
    int error = 0;
    int length = sizeof error;
    if (getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
        error != 0)
      return false;
  }

  size_t sent = 0;
  while (sent < request.size()) {
    const int chunk = static_cast<int>(std::min<size_t>(request.size() - sent, 1 << 20));
    const int n = send(sock.s, request.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!waitFor(sock.s, Wait::kWrite, deadline)) return false;
    } else {
      return false;
    }
  }

  // The request is delivered. The reply is read to its end so the server sees an orderly close,
  // and thrown away; a server that stops answering only ends the reading at the deadline.
  char buffer[16 * 1024];
  for (;;) {
    const int n = recv(sock.s, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return true;
    if (!waitFor(sock.s, Wait::kRead, deadline)) return true;
  }
}
