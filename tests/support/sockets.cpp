/*
 * Spells the same TCP operations twice, over Winsock and over BSD sockets, with the two address
 * helpers at the end shared. Winsock has to be started before its first use, so the Windows
 * functions that create a socket pass through startSockets. A failed call leaves its cause in the
 * thread's system error, which wouldBlock and lastError read, so ask them before another call
 * replaces it. Waker adds one more descriptor to a poll: wake writes a byte that makes it
 * readable, and the wait ends.
 */
#include "tests/support/sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace testnet {

#ifdef _WIN32

bool startSockets() {
  // The static runs its initializer once, even when threads race here, and keeps a failure for
  // later calls too.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int tcpSocket() {
  if (!startSockets()) return -1;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void reuseAddress(int fd) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

int acceptConnection(int listener) {
  SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // accept takes no flags here, so inheritance and blocking are switched off in separate calls
  // before the socket is handed out.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  return static_cast<int>(s);
}

void closeSocket(int fd) {
  if (fd >= 0) closesocket(static_cast<SOCKET>(fd));
}

void shutdownSending(int fd) { shutdown(static_cast<SOCKET>(fd), SD_SEND); }

long sendSome(int fd, const char* data, size_t length) {
  // Winsock counts in int: 3 GiB cast directly would come out negative. The cap moves at most 1
  // GiB, so the caller has to go on from the count returned.
  const int most = static_cast<int>(std::min<size_t>(length, 1 << 30));
  int n = send(static_cast<SOCKET>(fd), data, most, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long receiveSome(int fd, char* buffer, size_t length) {
  const int most = static_cast<int>(std::min<size_t>(length, 1 << 30));
  int n = recv(static_cast<SOCKET>(fd), buffer, most, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

pollfd pollEntry(int fd, short events) {
  pollfd entry{};
  entry.fd = static_cast<SOCKET>(fd);
  entry.events = events;
  return entry;
}

int pollSockets(pollfd* fds, size_t count, std::chrono::milliseconds timeout) {
  int n = WSAPoll(fds, static_cast<ULONG>(count), static_cast<INT>(timeout.count()));
  return n == SOCKET_ERROR ? -1 : n;
}

bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

std::string lastError() {
  // Taken first, since FormatMessageA may replace the thread's error. For a code without a text
  // the buffer stays empty and the number in parentheses still tells it.
  const int code = WSAGetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string out = text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out + " (" + std::to_string(code) + ")";
}

bool Waker::open() {
  if (!startSockets()) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  // Port 0 lets the system choose a free port. getsockname then puts the chosen one into address,
  // which connect needs to aim the socket at itself.
  sockaddr_in address = loopbackAddress(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return false;
  }
  // It sends to itself: one socket is both ends.
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return false;
  }
  read_ = write_ = static_cast<int>(s);
  return true;
}

void Waker::close() {
  closeSocket(read_);
  read_ = write_ = -1;
}

void Waker::wake() {
  if (write_ >= 0) send(static_cast<SOCKET>(write_), "x", 1, 0);
}

#else

bool startSockets() { return true; }

int tcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void reuseAddress(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int acceptConnection(int listener) {
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void closeSocket(int fd) {
  if (fd >= 0) close(fd);
}

void shutdownSending(int fd) { shutdown(fd, SHUT_WR); }

long sendSome(int fd, const char* data, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL turns SIGPIPE into an EPIPE failure. EINTR means nothing was sent yet, so
    // repeating the call sends nothing twice.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long receiveSome(int fd, char* buffer, size_t length) {
  for (;;) {
    ssize_t n = recv(fd, buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

pollfd pollEntry(int fd, short events) { return pollfd{fd, events, 0}; }

int pollSockets(pollfd* fds, size_t count, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps signals from stretching the wait: 500 ms interrupted after 200 goes on
  // with about 300. The floor of 0 matters because poll takes a negative timeout as endless.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    int n = poll(fds, count, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

std::string lastError() { return std::strerror(errno); }

bool Waker::open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_ = fds[0];
  write_ = fds[1];
  return true;
}

void Waker::close() {
  // The -1 makes a second close, such as the destructor's, do nothing.
  for (int* fd : {&read_, &write_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Waker::wake() {
  // This class does not read the byte back, so one wake leaves fd() readable for later polls too.
  if (write_ >= 0) (void)!write(write_, "x", 1);
}

#endif

int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // decltype does not run socket(): it yields SOCKET on Windows and int on POSIX.
  if (getsockname(static_cast<decltype(socket(0, 0, 0))>(fd),
                  reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  return ntohs(address.sin_port);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace testnet
