// Files, folders and the process's own details as the runtime, the engine and the tools use
// them, over each system's own calls (posix/ and win32/ implement it).
//
// Paths are UTF-8 with '/'; the Windows side hands them to the wide functions as UTF-16 with
// '\'. A failure is false, or -1 for a descriptor, with errno set to the POSIX value of its
// cause: the Windows side maps its own codes (a full disk to ENOSPC, a refused file or folder to
// EACCES, a read-only medium to EROFS, a name too long to ENAMETOOLONG, a missing file or folder
// to ENOENT, ...), so that callers tell one failure from another the same way everywhere.
//
// A descriptor from here is one that the C library's read(), write(), lseek() and close() work
// on. Every one is in binary mode and is not inherited by programs this one starts. Windows
// opens each file so that others may read, write, rename and remove it meanwhile, as far as it
// allows; it may still refuse to rename or remove a file that is open, so callers close a file
// before they rename or remove it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

// --- Opening files --------------------------------------------------------------------------

// How platformOpen opens a file; combine them with |. kPlatformRead, kPlatformWrite or both.
enum : unsigned {
  kPlatformRead = 1u << 0,
  kPlatformWrite = 1u << 1,
  kPlatformCreate = 1u << 2,     // a missing file is made, with the mode less the process's mask
  kPlatformExclusive = 1u << 3,  // with kPlatformCreate: EEXIST when anything has the name
  kPlatformTruncate = 1u << 4,   // an existing file is emptied
  kPlatformAppend = 1u << 5,     // every write goes to the end
  kPlatformNoFollow = 1u << 6,   // a link as the last name is refused (ELOOP), never followed
  kPlatformNoWait = 1u << 7,     // opening a pipe waits for no writer; reading still waits
};

// Opens the file at path: its descriptor, or -1 (errno set). mode is the permission bits of a
// file that kPlatformCreate makes (Windows has none: it is ignored there). A folder opens for
// reading, as on POSIX, so that a caller can look at what it opened and refuse it.
int platformOpen(const std::string& path, unsigned flags, unsigned mode = 0666);

// A stream of the file at path, opened as std::fopen's mode says ("r", "wb", "a", ...; always in
// binary mode); NULL with errno set when it cannot be opened.
std::FILE* platformOpenStream(const std::string& path, const char* mode);
// A stream over a descriptor of platformOpen, as fdopen does: closing the stream closes the
// descriptor. NULL (the descriptor still the caller's) when it cannot be had.
std::FILE* platformStreamOf(int fd, const char* mode);

// --- What a file is -------------------------------------------------------------------------

enum class PlatformFileKind {
  kRegular,
  kFolder,
  kLink,     // a symbolic link (on Windows also a junction), looked at without following it
  kOther,    // a pipe, a device, a socket
  kUnknown,  // only from a folder listing that does not tell: ask platformLinkStatus
};

struct PlatformFileStatus {
  PlatformFileKind kind = PlatformFileKind::kOther;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // last change of the content, in nanoseconds since 1970 (UTC)
  int64_t changedNanos = 0;   // last change of the content or of the status (name, links, mode)
  // Permission bits (07777). Windows has none of its own: 0666 for a file (0444 when it is
  // read-only), 0777 for a folder, and never an execute bit for a file.
  unsigned mode = 0;
  // The same file has the same pair while it exists (Windows: the volume's serial number and
  // the file's index); 0 and 0 where the system cannot tell.
  uint64_t device = 0, inode = 0;

  bool executable() const { return (mode & 0100) != 0; }
};

// The status of what path names, following a link there to what it leads to.
bool platformStatus(const std::string& path, PlatformFileStatus* status);
// The status of what path names itself: a link there is reported as a link.
bool platformLinkStatus(const std::string& path, PlatformFileStatus* status);
// The status of the file a descriptor of platformOpen has open.
bool platformDescriptorStatus(int fd, PlatformFileStatus* status);

// --- Changing names -------------------------------------------------------------------------

// Renames from to to in one step, replacing a file at to (and on POSIX an empty folder, when
// from is a folder too). Windows refuses it while another program holds either file open
// without sharing its removal, and between volumes (EXDEV, as POSIX).
bool platformRename(const std::string& from, const std::string& to);
// Removes the file at path; a link goes as a link, never what it leads to. Not a folder.
bool platformRemoveFile(const std::string& path);
// Removes the folder at path when it is empty (ENOTEMPTY otherwise).
bool platformRemoveFolder(const std::string& path);
// Removes a file or an empty folder, as std::remove does on POSIX.
bool platformRemove(const std::string& path);
// Makes the folder at path (not its parents); EEXIST when anything has the name already.
bool platformMakeFolder(const std::string& path, unsigned mode = 0777);
// Gives the file at from a second name, to (EEXIST when to exists; EXDEV between volumes).
bool platformHardLink(const std::string& from, const std::string& to);
// True when this process may make files in the folder at path (POSIX asks for the right;
// Windows, whose folders tell no such right, makes and drops a hidden file there).
bool platformCanWrite(const std::string& path);

// Calls visit for each entry of the folder at path ("." and ".." left out) with its name and
// kind, as the listing tells (kUnknown when it does not), in listing order; visit returns false
// to end the listing. false when the folder cannot be listed.
bool platformListFolder(const std::string& path,
                        const std::function<bool(const char* name, PlatformFileKind kind)>& visit);

// A folder held open, so that names in it are found in that folder itself even when a folder
// on the way to it is renamed or replaced by a link meanwhile: a name from elsewhere joined to
// it cannot lead out of it (POSIX: a descriptor and the *at functions). Windows has no *at
// functions: a folder opened for kChange is held without sharing its removal, which keeps it,
// and every folder on the way to it, from being renamed or removed while it is open, and each
// name is then looked up below its path. Names are single entries, never with a '/'.
class PlatformFolder {
 public:
  // What the folder is opened for: looking names up in it (which needs no right to list it),
  // or also listing and removing its entries.
  enum class Use { kLookUp, kChange };

  PlatformFolder() = default;
  ~PlatformFolder() { close(); }
  PlatformFolder(const PlatformFolder&) = delete;
  PlatformFolder& operator=(const PlatformFolder&) = delete;

  // Opens the folder at path; a link there is followed only when follow is true (otherwise
  // ELOOP). ENOTDIR when it is not a folder.
  bool open(const std::string& path, Use use, bool follow);
  // Opens the subfolder name of parent for kChange, never through a link. On Windows the way to
  // it stays fixed only while parent is open too.
  bool openChild(const PlatformFolder& parent, const char* name);
  void close();
  bool isOpen() const;

  // The status of the entry name, following a link there when follow is true.
  bool status(const char* name, bool follow, PlatformFileStatus* status) const;
  // Lists the entries as platformListFolder does; once per opening. Needs kChange.
  bool list(const std::function<bool(const char* name, PlatformFileKind kind)>& visit);
  // Removes the entry name: an empty folder when folder is true, else a file or a link. Needs
  // kChange.
  bool remove(const char* name, bool folder) const;

 private:
  [[maybe_unused]] int fd_ = -1;  // POSIX: the folder's descriptor
  // POSIX: its listing (a DIR), once list() started one; Windows: the folder's handle (kChange).
  void* handle_ = nullptr;
  std::string path_;  // Windows: its path
};

// --- Descriptors ----------------------------------------------------------------------------

// Sets the permission bits of the file at path, or of an open file (Windows: a success that
// changes nothing, since it has no such bits).
bool platformSetMode(const std::string& path, unsigned mode);
bool platformSetDescriptorMode(int fd, unsigned mode);
// The mask the process makes files with (the bits taken out of a new file's mode), read without
// changing it; 0 on Windows.
unsigned platformCreationMask();
// Makes the file's content durable: it is on the disk when this returns true.
bool platformFlush(int fd);
// Called as a finished file is closed: a later platformSyncFolders of its folder is what makes
// it durable. Linux starts writing it back now without waiting, so that the sync finds little
// left to do; where that sync does nothing (Windows), the file is flushed here instead. Other
// systems do nothing.
void platformStartWriteback(int fd);
// A hint that the file will be read once from start to end (the system may read ahead).
void platformReadSequentially(int fd);
// Takes an exclusive lock on the open file without waiting: true when held, false with errno
// EWOULDBLOCK when another holder has it (another process, or another descriptor of this one).
// The lock is advisory on POSIX; Windows keeps other descriptors from reading or writing the file
// while it is held. It ends with platformUnlockFile or when the descriptor closes.
bool platformLockFile(int fd);
// Ends a lock of platformLockFile now (closing the descriptor would as well, though Windows may
// take a moment to release it then). POSIX needs nothing before the close.
void platformUnlockFile(int fd);

// The failure of a write that ran out of room: a full disk, or a used-up quota (EDQUOT) where the
// system tells that apart.
inline bool platformIsDiskFull(int error) {
#ifdef EDQUOT
  return error == ENOSPC || error == EDQUOT;
#else
  return error == ENOSPC;
#endif
}

// --- The process ----------------------------------------------------------------------------

int platformProcessId();
// The broken-down local time and UTC time of t; false when t cannot be represented.
bool platformLocalTime(std::time_t t, std::tm* parts);
bool platformUtcTime(std::time_t t, std::tm* parts);

// True when stream is an interactive terminal that understands the cursor's escape sequences
// (on Windows a console, asked to understand them).
bool platformIsTerminal(std::FILE* stream);
// Columns of the terminal that stream writes to; 0 when it is none or does not tell.
int platformTerminalColumns(std::FILE* stream);
// From now on handler(SIGINT) is called when the user interrupts the program from its terminal
// (Ctrl-C), and handler(SIGTERM) when it is asked to end (kill; on Windows also the console
// window closing, the user logging off or the system shutting down). It runs inside a signal
// handler or on a thread of its own, so it may only touch lock-free atomics or call
// platformEndBySignal. false when it cannot be installed.
bool platformOnStopRequest(void (*handler)(int));
// For that handler: the process ends as the signal number (SIGINT or SIGTERM) would have ended
// it, once the handler returns (POSIX), or at once with exit code 128 + number (Windows).
void platformEndBySignal(int number);
