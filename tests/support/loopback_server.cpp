#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The announced body length of a complete HTTP head, or -1 when the head is not complete yet.
long expectedTotal(const std::string& data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return -1;
  size_t headLength = end + 4;
  long body = 0;
  size_t line = data.find("\r\n") + 2;
  while (line < end) {
    size_t next = data.find("\r\n", line);
    static const char kName[] = "content-length:";
    if (next - line > sizeof kName - 1 &&
        strncasecmp(data.c_str() + line, kName, sizeof kName - 1) == 0)
      body = std::strtol(data.c_str() + line + sizeof kName - 1, nullptr, 10);
    line = next + 2;
  }
  return static_cast<long>(headLength) + std::max(body, 0L);
}

}  // namespace

LoopbackServer::LoopbackServer(std::string address, int port)
    : address_(std::move(address)), port_(port) {}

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
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool LoopbackServer::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool LoopbackServer::start() {
  auto fail = [this](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = what + ": " + std::strerror(errno);
    return false;
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, address_.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    errno = EINVAL;
    return fail("not a loopback address " + address_);
  }
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) return fail("pipe");
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail("bind " + address_ + ":" + std::to_string(port_));
  if (listen(listenFd_, 16) != 0) return fail("listen");
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  deadline_ = std::chrono::steady_clock::now() + maxLifetime;
  thread_ = std::thread(&LoopbackServer::run, this);
  return true;
}

void LoopbackServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Waits for fd to become readable; false on timeout, stop() or the end of the server's life.
bool LoopbackServer::waitReadable(int fd, std::chrono::milliseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  auto until = std::min(now + timeout, deadline_);
  while (now < until) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int ready = poll(fds, 2, static_cast<int>(std::max<long long>(left, 1)));
    if (ready < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
    if (ready > 0 && fds[0].revents) return true;
    now = std::chrono::steady_clock::now();
  }
  return false;
}

bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  auto target = std::chrono::steady_clock::now() + duration;
  auto until = std::min(target, deadline_);
  pollfd wake{wakeFds_[0], POLLIN, 0};
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (poll(&wake, 1, static_cast<int>(std::max<long long>(left, 1))) > 0) return false;
  }
  return std::chrono::steady_clock::now() >= target;
}

std::string LoopbackServer::readRequest(int fd) {
  std::string data;
  char chunk[16384];
  while (data.size() < maxRequestBytes) {
    long total = expectedTotal(data);
    if (total >= 0 && data.size() >= static_cast<size_t>(total)) break;
    if (!waitReadable(fd, readIdle)) break;
    ssize_t got = recv(fd, chunk, std::min(sizeof chunk, maxRequestBytes - data.size()), 0);
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(data);
  }
  changed_.notify_all();
  return data;
}

bool LoopbackServer::sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (stopping()) return false;
    ssize_t put = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

void LoopbackServer::serve(int fd, int index) {
  LoopbackReply reply;
  if (!replies_.empty()) reply = replies_[std::min<size_t>(index, replies_.size() - 1)];
  if (!reply.answerBeforeRequest) readRequest(fd);
  if (reply.delay.count() > 0 && !pause(reply.delay)) return;
  if (!sendAll(fd, reply.bytes.substr(0, reply.sendBytes))) return;
  if (reply.stallAfterSend) pause(std::chrono::hours(1));  // until stop() or the end of life
  if (reply.answerBeforeRequest) {
    // Keep what the client sends after the early answer; the record is still one request.
    readRequest(fd);
  }
}

void LoopbackServer::run() {
  for (int index = 0;; ++index) {
    if (!waitReadable(listenFd_, std::chrono::hours(1))) break;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    serve(fd, index);
    // Half-close first so that the client reads everything sent before seeing the end.
    shutdown(fd, SHUT_WR);
    close(fd);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;  // ended by its lifetime: later waits return at once
}
