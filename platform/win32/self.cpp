#include "platform/platform.h"

#include <winsock2.h>  // before windows.h, which would bring the old socket header

#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/wide.h"

using platform::win32::innerPath;
using platform::win32::systemPath;

std::string platformExecutablePath() {
  // The call cuts the path to the buffer without saying how long it is: grow until it fits, up
  // to the longest path the system has.
  for (DWORD size = MAX_PATH; size <= 32768 * 2; size *= 2) {
    std::wstring buffer(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return {};
    if (n < size) {
      buffer.resize(n);
      return innerPath(buffer);
    }
  }
  return {};
}

std::string platformExecutableFolder() {
  std::string path = platformExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

bool platformSetCurrentDirectory(const std::string& folder) {
  const std::wstring wide = systemPath(folder);
  return !wide.empty() && SetCurrentDirectoryW(wide.c_str()) != FALSE;
}

const char* platformExecutableSuffix() { return ".exe"; }

namespace {

// The index the system orders interfaces by: the IPv4 one, or the IPv6 one for an adapter
// without IPv4.
ULONG interfaceIndex(const IP_ADAPTER_ADDRESSES& a) {
  return a.IfIndex ? a.IfIndex : a.Ipv6IfIndex;
}

// Six bytes and not all zero; anything else (a link without a hardware address, a longer one)
// is a failed query.
PlatformAdapter readAdapter(const IP_ADAPTER_ADDRESSES& a) {
  PlatformAdapter adapter;
  if (a.PhysicalAddressLength != 6) return adapter;
  bool nonZero = false;
  for (int i = 0; i < 6; ++i) {
    adapter.address[i] = a.PhysicalAddress[i];
    nonZero = nonZero || adapter.address[i] != 0;
  }
  adapter.ok = nonZero;
  return adapter;
}

}  // namespace

bool platformAdapterAddresses(std::vector<PlatformAdapter>* adapters) {
  adapters->clear();
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list can grow between the call that sizes it and the call that fills it.
  std::vector<unsigned char> buffer(16 * 1024);
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(std::max<size_t>(size, buffer.size() * 2));
  }
  if (result == ERROR_NO_DATA) return true;
  if (result != NO_ERROR) return false;

  std::vector<std::pair<ULONG, PlatformAdapter>> found;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->IfType == IF_TYPE_TUNNEL) continue;
    found.emplace_back(interfaceIndex(*a), readAdapter(*a));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [index, adapter] : found) adapters->push_back(adapter);
  return true;
}
