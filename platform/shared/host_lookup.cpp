#include "platform/shared/host_lookup.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::shared {
namespace {

// The resolver has no time-out of its own. It runs on a thread of its own that owns its result,
// so the caller can give up at the deadline and the late answer is dropped by the thread.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool found = false;
  uint32_t address = 0;
};

}  // namespace

int msLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool plausibleHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool resolveIpv4(const std::string& host, uint32_t* address, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      bool found = false;
      sockaddr_in first{};
      if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result &&
          result->ai_addrlen >= sizeof first) {
        memcpy(&first, result->ai_addr, sizeof first);
        found = true;
      }
      if (result) freeaddrinfo(result);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      lookup->found = found;
      lookup->address = first.sin_addr.s_addr;
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {
    return false;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return false;
  if (!lookup->found) return false;
  *address = lookup->address;
  return true;
}

}  // namespace platform::shared
