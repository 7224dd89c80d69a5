/*
 * Runs a small TCP server whose single thread accepts a connection, lets serve answer it and only
 * then takes the next. Its waits on sockets also poll waker_ and end at deadline_, so stop() or
 * the end of the server's lifetime breaks them off. start() prepares the waker, the socket and the
 * deadline before it starts the thread that uses them. The record of requests and connections, the
 * error text and the stop flag are shared under mutex_; the replies are not, so they must be set
 * before start().
 */
#include "tests/support/loopback_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/support/sockets.h"

namespace {

bool startsWithNoCase(const char* text, const char* prefix, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The announced body length of a complete HTTP head, or -1 when the head is not complete yet.
long expectedTotal(const std::string& data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return -1;
  size_t headLength = end + 4;
  long body = 0;
  // Starts after the request line. Without any headers this is already past end, and the loop does
  // not run.
  size_t line = data.find("\r\n") + 2;
  while (line < end) {
    size_t next = data.find("\r\n", line);
    static const char kName[] = "content-length:";
    // sizeof counts the closing zero of kName, hence the minus one. The line must be longer than
    // the name, so there is at least one character to convert.
    if (next - line > sizeof kName - 1 &&
        startsWithNoCase(data.c_str() + line, kName, sizeof kName - 1))
      body = std::strtol(data.c_str() + line + sizeof kName - 1, nullptr, 10);
    line = next + 2;
  }
  // The head is part of the result: a head of 60 bytes that announces 5 gives 65. A negative or
  // unreadable length counts as no body.
  return static_cast<long>(headLength) + std::max(body, 0L);
}

}  // namespace

LoopbackServer::LoopbackServer(std::string address, int port)
    : address_(std::move(address)), port_(port), waker_(std::make_unique<testnet::Waker>()) {}

// A class that overrides serve must call stop() in its own destructor, as EndlessServer does: when
// this one runs, the derived members are already gone while the thread might still use them.
LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::setReplies(std::vector<LoopbackReply> replies) {
  replies_ = std::move(replies);
}

std::string LoopbackServer::url() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/";
}

std::string LoopbackServer::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int LoopbackServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool LoopbackServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the requests recorded since construction, not since this call. stop() does not notify
  // changed_, so it does not cut this wait short.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool LoopbackServer::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool LoopbackServer::start() {
  // Keeps the reason for error() and returns false, so that each failing step can return its
  // result directly.
  auto fail = [this](const std::string& what, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = what + ": " + why;
    return false;
  };
  if (!testnet::startSockets()) return fail("sockets", testnet::lastError());
  sockaddr_in address = testnet::loopbackAddress(port_);
  if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    return fail("not a loopback address " + address_, std::strerror(EINVAL));
  }
  if (!waker_->open()) return fail("wake-up channel", testnet::lastError());
  listenFd_ = testnet::tcpSocket();
  if (listenFd_ < 0) return fail("socket", testnet::lastError());
  testnet::reuseAddress(listenFd_);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("bind " + address_ + ":" + std::to_string(port_), testnet::lastError());
  if (listen(listenFd_, 16) != 0) return fail("listen", testnet::lastError());
  // Replaces a requested port of 0 by the one the system chose, for url().
  port_ = testnet::localPort(listenFd_);
  // maxLifetime is read only here, so a change after start() has no effect.
  deadline_ = std::chrono::steady_clock::now() + maxLifetime;
  thread_ = std::thread(&LoopbackServer::run, this);
  return true;
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Ends a poll that is under way. The flag is set before it, so a thread that is busy sending and
  // not polling sees the stop too.
  waker_->wake();
  if (thread_.joinable()) thread_.join();
  // The thread polls this socket and the waker, so both are closed only after it has been joined.
  testnet::closeSocket(listenFd_);
  listenFd_ = -1;
  waker_->close();
}

// Waits for fd to become readable (or what events name); false on timeout, stop() or the end of
// the server's life.
bool LoopbackServer::waitReadable(int fd, std::chrono::milliseconds timeout) {
  return waitFor(fd, POLLIN, timeout);
}

bool LoopbackServer::waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  // Once the deadline has passed, the loop is skipped and the answer is false without a poll.
  auto until = std::min(now + timeout, deadline_);
  while (now < until) {
    pollfd fds[2] = {testnet::pollEntry(fd, events), testnet::pollEntry(waker_->fd(), POLLIN)};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; at least 1 ms
    // is waited.
    int ready = testnet::pollSockets(fds, 2, std::max(left, std::chrono::milliseconds(1)));
    if (ready < 0) return false;
    // Looked at before fd, so a stop wins when both are ready.
    if (fds[1].revents) return false;
    // An error or a hang-up counts as ready too; the caller's next read or write then reports it.
    if (ready > 0 && fds[0].revents) return true;
    now = std::chrono::steady_clock::now();
  }
  return false;
}

bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  auto target = std::chrono::steady_clock::now() + duration;
  auto until = std::min(target, deadline_);
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    pollfd wake = testnet::pollEntry(waker_->fd(), POLLIN);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (testnet::pollSockets(&wake, 1, std::max(left, std::chrono::milliseconds(1))) > 0)
      return false;
  }
  // False when the deadline came before the full duration, as well as after stop().
  return std::chrono::steady_clock::now() >= target;
}

std::string LoopbackServer::readRequest(int fd) {
  std::string data;
  char chunk[16384];
  while (data.size() < maxRequestBytes) {
    long total = expectedTotal(data);
    // The total is -1 until the head is complete, so reading goes on until both the head and the
    // announced body are there.
    if (total >= 0 && data.size() >= static_cast<size_t>(total)) break;
    // A client that stays silent for readIdle ends the request; what has arrived is still recorded
    // and returned.
    if (!waitReadable(fd, readIdle)) break;
    // Reads no more than the room left, so data never grows past maxRequestBytes.
    long got =
        testnet::receiveSome(fd, chunk, std::min(sizeof chunk, maxRequestBytes - data.size()));
    if (got < 0 && testnet::wouldBlock()) continue;
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded even when empty or cut short, so each call adds exactly one entry.
    requests_.push_back(data);
  }
  changed_.notify_all();
  return data;
}

bool LoopbackServer::sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // A client that keeps reading may never make the loop wait, so the stop flag is checked before
    // each piece.
    if (stopping()) return false;
    long put = testnet::sendSome(fd, data.data() + sent, data.size() - sent);
    if (put < 0 && testnet::wouldBlock()) {
      // A client that reads no more holds the server until stop() or the end of its life.
      if (!waitFor(fd, POLLOUT, std::chrono::hours(1))) return false;
      continue;
    }
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

void LoopbackServer::serve(int fd, int index) {
  LoopbackReply reply;
  // The last reply repeats: with two replies, indexes 0, 1, 2 and 3 get the first, then the second
  // three times. Without replies a default LoopbackReply is used.
  if (!replies_.empty()) reply = replies_[std::min<size_t>(index, replies_.size() - 1)];
  if (!reply.answerBeforeRequest) readRequest(fd);
  // A pause broken off by stop() or the deadline ends the connection without an answer.
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;
  // substr takes at most what is there, so a sendBytes beyond the length sends the whole reply and
  // a smaller one cuts it.
  if (!sendAll(fd, reply.bytes.substr(0, reply.sendBytes))) return;
  if (reply.stallAfterSend) pause(std::chrono::hours(1));  // until stop() or the end of life
  if (reply.answerBeforeRequest) {
    // Keep what the client sends after the early answer; the record is still one request.
    readRequest(fd);
  }
}

void LoopbackServer::run() {
  for (int index = 0;; ++index) {
    // False after stop(), at the deadline, on a failed poll or after an hour without a client;
    // each of these ends the thread.
    if (!waitReadable(listenFd_, std::chrono::hours(1))) break;
    int fd = testnet::acceptConnection(listenFd_);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    // Runs on the accepting thread, so further clients wait in the listen queue until it returns.
    serve(fd, index);
    // Half-close first so that the client reads everything sent before seeing the end.
    testnet::shutdownSending(fd);
    testnet::closeSocket(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;  // ended by its lifetime: later waits return at once
}
