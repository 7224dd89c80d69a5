#include <winsock2.h>  // before windows.h, which would bring the old socket header

#include <windows.h>

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide.h"
#include "tests/platform/win32/temp_folder.h"

using platform::win32::innerPath;

namespace {

std::string currentDirectory() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
  return innerPath(buffer);
}

// Restores the current directory when the test ends, as later tests expect it.
struct CurrentDirectoryGuard {
  std::string saved = currentDirectory();
  ~CurrentDirectoryGuard() { platformSetCurrentDirectory(saved); }
};

}  // namespace

TEST(Win32SelfTest, CurrentDirectoryTakesAFolderInAnyScript) {
  Win32TempFolder temp;
  CurrentDirectoryGuard guard;  // gives the folder back before it is removed
  const std::string folder = temp / "\xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9";  // "日本 é"
  ASSERT_TRUE(platformCreateFolder(folder));
  ASSERT_TRUE(platformSetCurrentDirectory(folder));
  EXPECT_EQ(folder, currentDirectory());
  EXPECT_TRUE(platformSetCurrentDirectory(temp.path()));  // a trailing '/' is the same folder

  EXPECT_FALSE(platformSetCurrentDirectory(temp / "missing"));
  EXPECT_FALSE(platformSetCurrentDirectory(""));
  EXPECT_FALSE(platformSetCurrentDirectory("bad\xFF"));
  EXPECT_EQ(temp.path().substr(0, temp.path().size() - 1), currentDirectory());
}

// The system's interface table is a second, older source of the same facts: the adapters are
// its rows in index order, loopback and tunnels left out, each with its own address.
TEST(Win32SelfTest, AdaptersFollowTheInterfaceTableInIndexOrder) {
  std::vector<PlatformAdapter> adapters;
  ASSERT_TRUE(platformAdapterAddresses(&adapters));

  ULONG size = 0;
  ASSERT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetIfTable(nullptr, &size, TRUE));
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
  ASSERT_EQ(static_cast<DWORD>(NO_ERROR), GetIfTable(table, &size, TRUE));  // sorted by index

  size_t next = 0;
  for (DWORD i = 0; i < table->dwNumEntries && next < adapters.size(); ++i) {
    const MIB_IFROW& row = table->table[i];
    if (row.dwType == IF_TYPE_SOFTWARE_LOOPBACK || row.dwType == IF_TYPE_TUNNEL) continue;
    const PlatformAdapter& a = adapters[next];
    bool nonZero = false;
    for (DWORD b = 0; b < row.dwPhysAddrLen; ++b) nonZero = nonZero || row.bPhysAddr[b] != 0;
    const bool sixBytes = row.dwPhysAddrLen == 6 && nonZero;
    if (a.ok != sixBytes) continue;  // a row the newer list does not hold
    if (a.ok && memcmp(a.address, row.bPhysAddr, 6) != 0) continue;
    ++next;
  }
  EXPECT_EQ(adapters.size(), next) << "adapter " << next << " is not where the table has it";
}
