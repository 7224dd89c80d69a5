// A scriptable TCP server on a loopback address for tests of clients: it records the exact bytes
// of each request and answers with canned bytes, or misbehaves as told.
//
//   LoopbackServer server;                               // 127.0.0.1, ephemeral port
//   server.setReplies({LoopbackReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
//   ASSERT_TRUE(server.start()) << server.error();
//   ... client talks to server.url() ...
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(expected, server.requests()[0]);
//
// One thread serves the connections one after another, in the order they arrive: connection i
// gets replies[i], the last reply repeating once the list is used up. A request is complete when
// its HTTP head and the body its Content-Length announces have arrived, or when the client stops
// sending (shuts down its side, or is silent for readIdle). After the reply the connection is
// closed. A stalled reply holds its connection (and the connections behind it) until stop().
//
// Bounded: every wait is cut short by stop(); the server stops by itself after maxLifetime;
// requests are recorded up to maxRequestBytes each. Only loopback addresses are accepted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testnet {
class Waker;
}

struct LoopbackReply {
  static constexpr size_t kAll = static_cast<size_t>(-1);

  std::string bytes;  // sent once the request is complete
  // Send only the first sendBytes bytes, then ...
  size_t sendBytes = kAll;
  // ... hold the connection open without a word until the server stops (a stalling server),
  // or, when false, close it at once (a server that closes early).
  bool stallAfterSend = false;
  // Wait this long before answering (a slow server).
  std::chrono::milliseconds delay{0};
  // Answer as soon as the connection is accepted, without reading a request first.
  bool answerBeforeRequest = false;
};

class LoopbackServer {
 public:
  // address: an IPv4 address in 127.0.0.0/8; port 0 = ephemeral.
  explicit LoopbackServer(std::string address = "127.0.0.1", int port = 0);
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void setReplies(std::vector<LoopbackReply> replies);  // before start()
  std::chrono::milliseconds readIdle{2000};
  std::chrono::milliseconds maxLifetime{60000};
  size_t maxRequestBytes = 1 << 20;

  // Binds, listens and starts serving; false (with error()) when the address cannot be bound.
  bool start();
  // Closes the listener and every connection and joins the thread. Idempotent.
  void stop();

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // "http://ADDRESS:PORT/"
  std::string url() const;
  std::string error() const;

  // Exact bytes of each request, in the order the connections were accepted.
  std::vector<std::string> requests() const;
  int connections() const;
  // Waits until count requests are complete (or the timeout passes); true when they are.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  // Serves one accepted connection; the default reads the request and plays replies[index].
  // Subclasses may serve differently with the helpers below. The server closes fd afterwards.
  virtual void serve(int fd, int index);

  // Reads one request as described above, records it and returns its bytes.
  std::string readRequest(int fd);
  // Sends all of data; false when the peer went away or the server is stopping.
  bool sendAll(int fd, const std::string& data);
  // Sleeps up to duration; false when stop() came first.
  bool pause(std::chrono::milliseconds duration);
  bool stopping() const;

 private:
  void run();
  bool waitReadable(int fd, std::chrono::milliseconds timeout);
  bool waitFor(int fd, short events, std::chrono::milliseconds timeout);

  std::string address_;
  int port_;
  int listenFd_ = -1;
  std::unique_ptr<testnet::Waker> waker_;  // wakes every wait once stop() is called
  std::vector<LoopbackReply> replies_;
  std::thread thread_;
  std::chrono::steady_clock::time_point deadline_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::string error_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};
