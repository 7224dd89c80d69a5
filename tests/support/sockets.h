// TCP over BSD sockets or Winsock for the test servers, in one spelling. A socket is an int on
// both systems (a Winsock handle fits one), -1 when there is none. Sockets from here are never
// inherited by programs the test starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace testnet {

// Starts Winsock for the process once (nothing to do on POSIX); false when it cannot start.
bool startSockets();

// A TCP socket, or -1.
int tcpSocket();
// Lets a listener take its port again at once after a restart; on Windows, where that option
// would let another socket take a port in use, keeps the port its own instead.
void reuseAddress(int fd);
// An accepted connection, or -1. It does not block: a send that finds no room and a receive
// that finds nothing fail at once, wouldBlock() telling so, and pollSockets waits for them. A
// peer that stops reading can then hold a server only as long as it waits.
int acceptConnection(int listener);
void closeSocket(int fd);
// Closes the sending side: the peer reads what was sent, then the end.
void shutdownSending(int fd);
// One send or receive: bytes moved, 0 at the end (receive), -1 on failure. A send to a peer that
// went away fails without a signal.
long sendSome(int fd, const char* data, size_t length);
long receiveSome(int fd, char* buffer, size_t length);
// The port a bound socket has, or -1.
int localPort(int fd);
// "127.0.0.1:port" as an address to bind or connect to.
sockaddr_in loopbackAddress(int port);

// An entry of pollSockets.
pollfd pollEntry(int fd, short events);
// Waits until one of the sockets is ready or timeout passes: how many are ready, 0 on timeout,
// -1 on failure. An interrupting signal is no failure: the wait goes on.
int pollSockets(pollfd* fds, size_t count, std::chrono::milliseconds timeout);

// Whether the last failed socket call of this thread failed only for want of room or data.
bool wouldBlock();
// What the last failed socket call of this thread said.
std::string lastError();

// Something a poll can wait on besides the sockets, so that stop() cuts every wait short: a pipe
// on POSIX, a datagram socket that sends to itself on Windows.
class Waker {
 public:
  Waker() = default;
  ~Waker() { close(); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool open();
  void close();
  // What to poll for reading: readable once wake() was called.
  int fd() const { return read_; }
  void wake();

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace testnet
