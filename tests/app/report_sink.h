// A report server for the launcher's tests: listens on port 80 of a loopback address of its own
// (127.x.y.z, chosen at random so parallel tests do not meet), records every request as the exact
// bytes received, and answers as told. Only loopback addresses are ever used.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

class ReportSink {
 public:
  enum class Reply {
    Ok,       // a short reply, then close
    Silent,   // read the request, then neither answer nor close until stopped
    Big,      // a reply of 1.5 MiB, then close
  };

  // fixedHost: listen on that loopback address instead of a random one.
  explicit ReportSink(Reply reply = Reply::Ok, const std::string& fixedHost = "") : reply_(reply) {
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
      host_ = !fixedHost.empty() ? fixedHost
                                 : "127." + std::to_string(1 + random() % 250) + "." +
                                       std::to_string(random() % 256) + "." +
                                       std::to_string(2 + random() % 250);
      if (!fixedHost.empty() && attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(80);
      inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 8) == 0)
        fd_ = fd;
      else
        close(fd);
    }
    if (fd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ReportSink() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  const std::string& host() const { return host_; }

  // Runs on the server's thread when a whole request has arrived, before it is answered.
  void onRequest(std::function<void(const std::string&)> check) { onRequest_ = std::move(check); }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

  // Waits until count requests have arrived or the wait ends.
  bool waitFor(size_t count, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      serve(client);
      close(client);
    }
  }

  // A request is complete once its headers and Content-Length bytes of body are in.
  static bool complete(const std::string& data) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t at = data.find("Content-Length:");
    size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 15));
    return data.size() >= end + 4 + length;
  }

  void serve(int client) {
    std::string data;
    char buffer[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!complete(data) && !stopping_ && std::chrono::steady_clock::now() < until) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    if (onRequest_) onRequest_(data);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(data);
    }
    arrived_.notify_all();
    if (reply_ == Reply::Silent) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
    if (reply_ == Reply::Big) answer += std::string(1536 * 1024, 'x');
    size_t sent = 0;
    while (sent < answer.size()) {
      ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  Reply reply_;
  std::string host_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::function<void(const std::string&)> onRequest_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> requests_;
};
