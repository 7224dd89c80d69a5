/*
 * Sends one ready-made request over IPv4 TCP and discards the reply. A single deadline covers
 * lookup, connecting, sending and reading, so slow early steps leave less time for later ones.
 * Success means the socket took the whole request, not that the server accepted it.
 */
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/shared/host_lookup.h"

namespace {

using platform::shared::Clock;
using platform::shared::msLeft;

// The time left is computed anew on each pass, so interrupting signals cannot stretch the wait. An
// error or hang-up on the socket also counts as ready; the caller's next socket call reports it.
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
  if (!platform::shared::plausibleHostName(host)) return false;
  uint32_t found = 0;
  if (!platform::shared::resolveIpv4(host, &found, deadline)) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = found;
  address.sin_port = htons(port);

  Socket s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return false;
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect finishes later. Becoming writable only says that it has ended;
    // SO_ERROR tells whether it worked.
    if (errno != EINPROGRESS || !waitFor(s.fd, POLLOUT, deadline)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }

  size_t sent = 0;
  while (sent < request.size()) {
    // One send may take only part: if 600 of 1000 bytes go, the next starts at offset 600.
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE.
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
    // The request is already out, so a reset or a time-out here still counts as sent.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    if (!waitFor(s.fd, POLLIN, deadline)) return true;
  }
}
