// A small HTTP server on 127.0.0.1 that serves the files of a folder and can misbehave on
// purpose: for every path whose name ends with a chosen suffix, the first requests of that path
// get the faults of a script, one each, in order (404, 500, a truncated or corrupted body, a
// stall past the client's time-out, a dropped connection); later requests are served right.
//
//   FaultServer server(releaseRoot);
//   server.script(".pkg", {Fault::NotFound, Fault::Corrupt});
//   ASSERT_TRUE(server.start());
//   ... fetch server.url() + "v1/ABC.pkg" ...
//
// Bounded: at most 32 connections at once (more are closed unanswered), requests of at most
// 8 KiB of headers. Every response closes its connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class Fault {
  None,
  NotFound,     // 404 with a short body
  ServerError,  // 500 with a short body
  Truncate,     // the full Content-Length announced, half the body sent, then closed
  Corrupt,      // the full body with one byte in its middle changed
  Stall,        // headers and a part of the body, then silence for stallSeconds, then closed
  Drop,         // the request is read and the connection closed without an answer
  Oversize,     // the body followed by 64 KiB more, all announced in Content-Length
  Replaced,     // half of another version of the file (its own validator), then closed
};

// What the server makes of validators and range requests.
enum class Ranges {
  kNone,     // no validator is sent, a Range header is ignored
  kHonour,   // an ETag per content; "Range: bytes=N-" gets a 206 of the rest unless its
             // If-Range names another version
  kIgnore,   // an ETag, but every request gets the whole body with 200
};

const char* faultName(Fault fault);

class FaultServer {
 public:
  explicit FaultServer(std::string root);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Listens on an ephemeral port of 127.0.0.1; false when that fails.
  bool start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string url() const;

  // The first requests of every path ending with suffix get these faults in order.
  void script(const std::string& suffix, std::vector<Fault> faults);
  void setStallSeconds(int seconds) { stallSeconds_ = seconds; }
  void setRanges(Ranges ranges) { ranges_ = ranges; }

  // Body bytes sent for a path (as requested, without the query), faults and ranges included.
  long long bytesSent(const std::string& path) const;

  // How many requests a path (as requested, without the query) has had.
  int requests(const std::string& path) const;
  // One line per request: "<path> <fault name>".
  std::vector<std::string> journal() const;
  // Faults actually served, by kind.
  int served(Fault fault) const;

 private:
  void acceptLoop();
  void handle(int fd);
  Fault nextFault(const std::string& path);
  bool sendBody(int fd, const std::string& path, const char* data, size_t length);
  bool pause(int seconds);

  std::string root_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> stallSeconds_{10};
  std::atomic<Ranges> ranges_{Ranges::kNone};
  std::atomic<int> active_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stopCv_;
  std::vector<std::thread> handlers_;
  std::vector<std::pair<std::string, std::vector<Fault>>> scripts_;
  std::map<std::string, int> counts_;
  std::vector<std::string> journal_;
  std::map<Fault, int> served_;
  std::map<std::string, long long> bytesSent_;
};
