#include "platform/platform.h"

#include <winsock2.h>  // before windows.h, which would bring the old socket header

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "platform/shared/host_lookup.h"

namespace {

using platform::shared::Clock;
using platform::shared::msLeft;

// Once per process; the library stays up until the process ends, as every caller may come back.
bool socketsStarted() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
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
  if (!platform::shared::plausibleHostName(host) || !socketsStarted()) return false;
  uint32_t found = 0;
  if (!platform::shared::resolveIpv4(host, &found, deadline)) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = found;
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
