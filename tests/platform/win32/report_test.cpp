#include <winsock2.h>  // before windows.h, which would bring the old socket header

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// A one-connection server on 127.0.0.1: it reads the request until it has `expect` bytes (or
// the client closes), records them, then sends `reply` and closes, or with `silent` holds the
// connection without a word until the test ends.
class Listener {
 public:
  Listener(size_t expect, std::string reply, bool silent)
      : expect_(expect), reply_(std::move(reply)), silent_(silent) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening_, 1) != 0 ||
        getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() {
    stop_ = true;
    closesocket(listening_);  // ends a waiting accept
    if (thread_.joinable()) thread_.join();
    WSACleanup();
  }

  uint16_t port() const { return port_; }
  // Everything the client sent, once a server that answers has closed the connection.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    SOCKET client = accept(listening_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    char buffer[4096];
    while (received_.size() < expect_) {
      const int n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
    }
    if (silent_) {
      while (!stop_) Sleep(10);
    } else {
      for (size_t sent = 0; sent < reply_.size();) {
        const int n = send(client, reply_.data() + sent, static_cast<int>(reply_.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    closesocket(client);
  }

  size_t expect_;
  std::string reply_;
  bool silent_;
  SOCKET listening_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

const std::string kRequest =
    "POST /webop/cms/log HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length:5\r\n\r\na=b&c";

}  // namespace

TEST(Win32ReportTest, RequestArrivesWholeAndTheReplyIsReadToItsEnd) {
  struct Case {
    const char* name;
    std::string request, reply;
  };
  const Case cases[] = {
      {"short reply", kRequest, "HTTP/1.0 200 OK\r\n\r\nok"},
      {"no reply", kRequest, ""},
      {"reply past a mebibyte", kRequest, "HTTP/1.0 200 OK\r\n\r\n" + std::string(3 << 20, 'x')},
      {"request past the socket's buffer", kRequest + std::string(4 << 20, 'y'), "HTTP/1.0 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server(c.request.size(), c.reply, false);
    ASSERT_NE(0, server.port());
    const auto start = Clock::now();
    EXPECT_TRUE(platformSendRequest("127.0.0.1", server.port(), c.request, 3000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_TRUE(c.request == server.received());  // not printed: megabytes
  }
}

TEST(Win32ReportTest, SilentServerCostsAtMostTheTimeOut) {
  Listener server(kRequest.size(), "", true);
  ASSERT_NE(0, server.port());
  const auto start = Clock::now();
  // The request went out whole; only the reading of a reply is cut short.
  EXPECT_TRUE(platformSendRequest("127.0.0.1", server.port(), kRequest, 1000));
  const auto spent = Clock::now() - start;
  EXPECT_GE(spent, std::chrono::milliseconds(900));
  EXPECT_LT(spent, std::chrono::milliseconds(2500));
}

TEST(Win32ReportTest, NoConnectionNoRequest) {
  // A port nobody listens on: the one a closed listener had.
  uint16_t port = 0;
  { port = Listener(0, "", false).port(); }
  ASSERT_NE(0, port);
  const auto start = Clock::now();
  EXPECT_FALSE(platformSendRequest("127.0.0.1", port, kRequest, 3000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));

  // Names that cannot be hosts are refused before any query leaves the machine.
  for (const char* host : {"", "bad host", "host/path", "a\\b", "line\nbreak"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(platformSendRequest(host, 80, kRequest, 3000));
  }
}
