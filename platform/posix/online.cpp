// The online check stands alone so that a test build of the launcher can link
// platform/fake/online.cpp in its place.
#include "platform/platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A route that answers "unreachable" or "prohibited" is no way out (a "kill switch" sets one).
constexpr unsigned long kRejectRoute = 0x0200;  // RTF_REJECT

// /proc/net/route: "Iface Destination Gateway Flags ..." with the destination as 8 hex digits.
bool hasIpv4DefaultRoute() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (fields >> iface >> destination >> gateway >> flags && destination == "00000000" &&
        (strtoul(flags.c_str(), nullptr, 16) & kRejectRoute) == 0)
      return true;
  }
  return false;
}

// /proc/net/ipv6_route: destination (32 hex digits) then its prefix length (2 hex digits) first.
bool hasIpv6DefaultRoute() {
  std::ifstream in("/proc/net/ipv6_route");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, refs, use, flags, iface;
    if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refs >>
          use >> flags >> iface))
      continue;
    if (destination == std::string(32, '0') && prefix == "00" && iface != "lo" &&
        (strtoul(flags.c_str(), nullptr, 16) & kRejectRoute) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool platformIsOnline() { return hasIpv4DefaultRoute() || hasIpv6DefaultRoute(); }
