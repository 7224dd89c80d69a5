// A loopback server whose answer is a 200 response with no length and a body that never ends:
// the given first bytes, then filler for as long as the client reads, at full speed or at a
// trickle of a few bytes a second. For clients that must bound what they take. With serveFiles,
// only paths ending with the chosen suffix are endless; the others are the files below a folder
// (404 when missing), so that a whole release can be served with only its packages endless.
//
//   EndlessServer server(gzipHeader);
//   ASSERT_TRUE(server.start());
//   ... fetch server.url() + "anything" ...
//   EXPECT_LT(server.sent(), 1u << 20);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/loopback_server.h"
#include "tests/support/tempdir.h"

class EndlessServer : public LoopbackServer {
 public:
  // bytesPerSecond 0: as fast as the client reads.
  explicit EndlessServer(std::string first, size_t bytesPerSecond = 0)
      : first_(std::move(first)), rate_(bytesPerSecond) {
    maxLifetime = std::chrono::seconds(300);
  }
  ~EndlessServer() override { stop(); }
  // Before start(): paths not ending with endlessSuffix are the files below root (ends with '/').
  void serveFiles(std::string root, std::string endlessSuffix) {
    root_ = std::move(root);
    suffix_ = std::move(endlessSuffix);
  }
  // From now on (false) the endless paths too are served from the folder.
  void setEndless(bool endless) { endless_.store(endless); }
  // Body bytes of endless answers sent so far, over every connection.
  uint64_t sent() const { return sent_.load(); }

 protected:
  void serve(int fd, int) override {
    std::string request = readRequest(fd);
    if (!root_.empty()) {
      size_t start = request.find(' ') + 1;
      std::string path = request.substr(start, request.find_first_of(" ?", start) - start);
      if (!endless_.load() || path.size() < suffix_.size() ||
          path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) != 0) {
        std::ifstream in(nativePath(root_ + path.substr(1)), std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        std::string status = in ? "200 OK" : "404 Not Found";
        std::string b = in ? body.str() : std::string();
        sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(b.size()) +
                        "\r\nConnection: close\r\n\r\n" + b);
        return;
      }
    }
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + first_)) return;
    sent_ += first_.size();
    const std::string filler(rate_ > 0 ? rate_ : 64 * 1024, 'z');
    while (sendAll(fd, filler)) {
      sent_ += filler.size();
      if (rate_ > 0 && !pause(std::chrono::seconds(1))) return;
    }
  }

 private:
  std::string first_;
  size_t rate_;
  std::string root_, suffix_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> endless_{true};
};
