// The report server of the launcher's tests: the shared loopback server on port 80 (the report
// port) of a loopback address of its own, 127.x.y.z chosen at random so that tests running side
// by side do not meet.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

inline const char kReportReply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Starts server type S (a LoopbackServer) with replies; null when no address could be bound.
template <class S = LoopbackServer>
std::unique_ptr<S> startReportServer(std::vector<LoopbackReply> replies = {LoopbackReply{kReportReply}}) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string address = "127." + std::to_string(1 + random() % 250) + "." +
                          std::to_string(random() % 256) + "." + std::to_string(2 + random() % 250);
    auto server = std::make_unique<S>(address, 80);
    server->setReplies(replies);
    if (server->start()) return server;
  }
  return nullptr;
}
