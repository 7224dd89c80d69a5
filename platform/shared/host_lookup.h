// Finding the report host, the same on every system: the report senders differ only in their
// sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::shared {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline; 0 once it has passed.
int msLeft(Clock::time_point deadline);

// Names the resolver would have to ask a name server about although they cannot be host names
// (blanks, control characters): refused here, before any query leaves the machine.
bool plausibleHostName(const std::string& host);

// The first IPv4 address of host, in network byte order; false when none came by the deadline.
// On Windows the caller has started the socket library.
bool resolveIpv4(const std::string& host, uint32_t* address, Clock::time_point deadline);

}  // namespace platform::shared
