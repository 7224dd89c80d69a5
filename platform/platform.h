// What the launcher and the engine need of the operating system, in their own words. One file
// per operating system implements it (posix/ here); platform/fake/ gives scripted answers for
// tests, linked into a test program or into the launcher's test build in place of the online
// check and the opener. libzephane.so holds a hidden copy of its own: a host that wants the
// engine to share its online answer hands it over with updateSetOnlineCheck.
//
// Texts are UTF-8 and paths use '/'. Every function that touches the user's files reads $HOME
// and $XDG_* at the time of the call, so a test can point them at a temporary folder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Milliseconds from an arbitrary start, wrapping at 2^32: take differences modulo 2^32.
uint32_t platformTick();

// True when the machine has a way out (a default route); sends no traffic.
bool platformIsOnline();

// --- The running program --------------------------------------------------------------------

// Full path of the running executable; empty when it cannot be had.
std::string platformExecutablePath();
// Its folder, with a trailing '/'; empty when the path cannot be had.
std::string platformExecutableFolder();
// Makes folder the current directory.
bool platformSetCurrentDirectory(const std::string& folder);
// What executables' file names end with ("" here).
const char* platformExecutableSuffix();

// One network adapter's hardware address, or a failed query.
struct PlatformAdapter {
  bool ok = false;
  uint8_t address[6] = {};
};
// Every adapter except loopback, in interface-index order. False when they cannot be listed.
bool platformAdapterAddresses(std::vector<PlatformAdapter>* adapters);

// --- The user's folders ---------------------------------------------------------------------

// The user's profile (home) folder without a trailing '/'; empty when unknown.
std::string platformUserProfile();
// The per-user application-data root without a trailing '/' ($XDG_DATA_HOME, else
// $HOME/.local/share).
std::string platformDataRoot();
// The user's desktop folder without a trailing '/'.
std::string platformDesktopFolder();
// The per-user program-menu folder of a group of shortcuts, with a trailing '/'.
std::string platformProgramGroupFolder(const std::string& group);
// What shortcut file names end with (".desktop" here).
const char* platformShortcutSuffix();

// Creates folder and its missing parents; an existing folder is no error.
bool platformCreateFolder(const std::string& folder);
// True when the file can be opened for reading.
bool platformFileReadable(const std::string& path);
// A file as the system knows it: equal identities mean the same file, unchanged since.
struct PlatformFileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = -1, modifiedNanos = 0;
  bool operator==(const PlatformFileIdentity&) const = default;
};
// The identity of the regular file at path (not through a link); size -1 when there is none.
PlatformFileIdentity platformFileIdentity(const std::string& path);
// Makes everything written into the folders durable: the files' contents and the entries renamed
// into them. Costs one sync of each file system involved rather than one per file, so that
// thousands of small files a second stay cheap. True when done or not needed.
bool platformSyncFolders(const std::vector<std::string>& folders);

// --- Processes ------------------------------------------------------------------------------

struct PlatformProcess {
  int pid = 0;
  std::string name;  // the executable's file name, without folder
};
// Every running process, this one included. False when the list cannot be had.
bool platformProcessSnapshot(std::vector<PlatformProcess>* processes);
// Full path of a process's executable. False when it cannot be read.
bool platformProcessImagePath(int pid, std::string* path);
// Ends the process if its executable is still imagePath (checked again on a handle that cannot
// be confused with a later process of the same id): a polite request, then a forced end after a
// short grace period. Never this process. False when nothing was ended.
bool platformTerminateProcess(int pid, const std::string& imagePath);

// --- The desktop ----------------------------------------------------------------------------

// Opens a URL or file with the user's default handler; not waited for, never through a shell.
bool platformOpenWithDefault(const std::string& target);
// Writes a shortcut file at linkPath that starts target in workFolder; replaces an existing one.
bool platformCreateShortcut(const std::string& target, const std::string& linkPath,
                            const std::string& workFolder);
// Makes program (started with the activating URL as its one argument) the user's handler of the
// URL scheme; name is what the desktop shows for it, icon its icon file.
bool platformRegisterUrlScheme(const std::string& scheme, const std::string& name,
                               const std::string& program, const std::string& icon);
// Rebuilds from nothing the record of an installed product named key, holding values in order.
// False when it cannot be written (nothing is written then).
bool platformWriteUninstallRecord(const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& values);

// --- Network --------------------------------------------------------------------------------

// Sends request to port of host's first IPv4 address and reads the reply to its end, discarding
// it. The whole exchange, name resolution included, ends after timeoutMs. False when the host
// does not resolve, the connection fails or the time runs out.
bool platformSendRequest(const std::string& host, uint16_t port, const std::string& request,
                         int timeoutMs);
