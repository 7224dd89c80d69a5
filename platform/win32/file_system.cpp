#include "platform/file_system.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/wide.h"

using platform::win32::narrow;
using platform::win32::systemPath;

namespace {

constexpr int64_t kUnixEpochIn100ns = 116444736000000000;  // 1601-01-01 to 1970-01-01
// Others may read, write, rename and remove what this program has open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, missing from some headers

// The POSIX value of a Windows error, as the engine tells failures apart: a full disk, a refused
// file or folder, a read-only medium, a name too long, something missing.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_MORE_FILES:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DRIVE_LOCKED:
    case ERROR_NOT_READY:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    default:
      return EIO;
  }
}

bool failWith(DWORD error) {
  errno = errnoOf(error);
  return false;
}

bool failWithLast() { return failWith(GetLastError()); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Names Windows reads as devices in any folder ("NUL", "con.txt", "COM1 .log"): the part before
// the first dot, without the spaces that end it.
bool isDeviceName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
      upper == "CONIN$" || upper == "CONOUT$") {
    return true;
  }
  return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// Win32 drops the dots and spaces that end a name, and reads device names as devices: a path
// with such a name would reach another file than the one it names, or a device, and is refused
// rather than passed on. "." and ".." keep their meaning.
bool reachesWhatItNames(const std::string& path) {
  size_t start = 0;
  // A drive ("C:/") or the server and share of "//server/share/" are no names of ours. A drive
  // without a '/' after it ("C:", "C:name") means the folder that drive's current folder is
  // now, which no caller means.
  if (path.size() >= 2 && path[1] == ':') {
    if (path.size() == 2 || (path[2] != '/' && path[2] != '\\')) return false;
    start = 3;
  }
  if (path.rfind("//", 0) == 0) {
    size_t server = path.find('/', 2);
    size_t share = server == std::string::npos ? server : path.find('/', server + 1);
    start = share == std::string::npos ? path.size() : share;
  }
  while (start < path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string_view name(path.data() + start, end - start);
    if (!name.empty() && name != "." && name != "..") {
      if (name.back() == '.' || name.back() == ' ' || isDeviceName(name)) return false;
    }
    start = end + 1;
  }
  return true;
}

// The path for the wide functions; false (errno EINVAL) for a path that cannot be handed over
// as it is: not UTF-8, or a name Windows would change.
bool toSystem(const std::string& path, std::wstring* out) {
  *out = systemPath(path);
  if ((out->empty() && !path.empty()) || !reachesWhatItNames(path)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

std::string childPath(const std::string& folder, const char* name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Whether what h has open is a link itself (opened with FILE_FLAG_OPEN_REPARSE_POINT).
bool handleIsLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(tag.ReparseTag);
  }
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether the name is a link (a symbolic link or a junction), without following it.
bool pathIsLink(const std::wstring& name, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  Handle h(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !h.valid() || handleIsLink(h.get());
}

int64_t nanosSince1970(int64_t windowsTime) { return (windowsTime - kUnixEpochIn100ns) * 100; }

int64_t timeOf(const FILETIME& t) {
  return nanosSince1970(static_cast<int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime);
}

unsigned modeOf(PlatformFileKind kind, DWORD attributes) {
  if (kind != PlatformFileKind::kRegular) return 0777;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

bool statusOfHandle(HANDLE h, bool linkAsLink, PlatformFileStatus* status) {
  *status = PlatformFileStatus{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    status->kind = PlatformFileKind::kOther;  // a console, a pipe, a device
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return failWithLast();
  const DWORD attributes = info.dwFileAttributes;
  if (linkAsLink && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && handleIsLink(h)) {
    status->kind = PlatformFileKind::kLink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    status->kind = PlatformFileKind::kFolder;
  } else {
    status->kind = PlatformFileKind::kRegular;
    status->size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 |
                                        info.nFileSizeLow);
  }
  status->modifiedNanos = timeOf(info.ftLastWriteTime);
  status->changedNanos = status->modifiedNanos;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0) {
    status->changedNanos = nanosSince1970(basic.ChangeTime.QuadPart);
  }
  status->mode = modeOf(status->kind, attributes);
  status->device = info.dwVolumeSerialNumber;
  status->inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return true;
}

bool statusOfPath(const std::string& path, bool follow, PlatformFileStatus* status) {
  std::wstring name;
  if (!toSystem(path, &name)) return false;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       flags, nullptr));
  if (h.valid()) return statusOfHandle(h.get(), !follow, status);
  const DWORD error = GetLastError();
  if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return failWith(error);
  // A file the system keeps to itself (a paging file) can still be looked at in its folder,
  // though without its identity.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return failWith(error);
  *status = PlatformFileStatus{};
  const bool link = !follow && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  status->kind = link ? PlatformFileKind::kLink
                 : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PlatformFileKind::kFolder
                                                                     : PlatformFileKind::kRegular;
  if (status->kind == PlatformFileKind::kRegular) {
    status->size = static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 |
                                        data.nFileSizeLow);
  }
  status->modifiedNanos = status->changedNanos = timeOf(data.ftLastWriteTime);
  status->mode = modeOf(status->kind, data.dwFileAttributes);
  return true;
}

// A file that something else holds for a moment (a virus scanner looking at a new file, an
// indexer) refuses to be renamed or removed: such calls are tried again for about a quarter of a
// second before the refusal counts.
template <typename Call>
bool withPatience(Call call) {
  static const DWORD pauses[] = {5, 10, 20, 40, 80, 100};
  for (DWORD pause : pauses) {
    if (call()) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return false;
    Sleep(pause);
  }
  return call();
}

// POSIX renames over and removes a read-only file (the folder's permissions decide); Windows
// refuses until its read-only attribute is gone. Returns the attributes to put back, or 0 when
// nothing was changed.
DWORD clearReadOnly(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return 0;
  }
  return SetFileAttributesW(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) ? attributes : 0;
}

// Runs call; when Windows refuses because the file at name is read-only, runs it again without
// that attribute (put back when it still fails).
template <typename Call>
bool despiteReadOnly(const std::wstring& name, Call call) {
  if (call()) return true;
  const DWORD restore = GetLastError() == ERROR_ACCESS_DENIED ? clearReadOnly(name) : 0;
  if (withPatience(call)) return true;
  const DWORD error = GetLastError();
  if (restore != 0) SetFileAttributesW(name.c_str(), restore);
  return failWith(error);
}

bool removeFileOrLink(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A link to a folder is removed as a folder is; a folder itself is not a file.
    if (!pathIsLink(name, attributes)) {
      errno = EISDIR;
      return false;
    }
    return withPatience([&] { return RemoveDirectoryW(name.c_str()) != 0; }) || failWithLast();
  }
  return despiteReadOnly(name, [&] { return DeleteFileW(name.c_str()) != 0; });
}

bool removeFolder(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || pathIsLink(name, attributes))) {
    errno = ENOTDIR;  // as rmdir() of a file or of a link to a folder
    return false;
  }
  return withPatience([&] { return RemoveDirectoryW(name.c_str()) != 0; }) || failWithLast();
}

PlatformFileKind kindOfEntry(const WIN32_FIND_DATAW& entry) {
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(entry.dwReserved0)) {
    return PlatformFileKind::kLink;
  }
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PlatformFileKind::kFolder
                                                             : PlatformFileKind::kRegular;
}

std::atomic<void (*)(int)> stopHandler{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  void (*handler)(int) = stopHandler.load();
  if (handler == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      handler(SIGINT);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      handler(SIGTERM);
      // The system ends the process as soon as this returns, or after a few seconds: waiting
      // here lets the program stop cleanly and end itself first.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int platformOpen(const std::string& path, unsigned flags, unsigned) {
  std::wstring name;
  if (!toSystem(path, &name)) return -1;
  const bool write = (flags & kPlatformWrite) != 0;
  const bool read = (flags & kPlatformRead) != 0 || !write;
  DWORD access = (read ? GENERIC_READ : 0) | (write ? GENERIC_WRITE : 0);
  DWORD disposition = OPEN_EXISTING;
  if (flags & kPlatformCreate) {
    disposition = (flags & kPlatformExclusive) ? CREATE_NEW
                  : (flags & kPlatformTruncate) ? CREATE_ALWAYS
                                                : OPEN_ALWAYS;
  } else if (flags & kPlatformTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (!write) attributes |= FILE_FLAG_BACKUP_SEMANTICS;  // a folder opens, as on POSIX
  const DWORD noFollow = (flags & kPlatformNoFollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  HANDLE h = CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition,
                         attributes | noFollow, nullptr);
  if (h != INVALID_HANDLE_VALUE && noFollow != 0) {
    // Only a link is refused; another kind of reparse point (a file kept in the cloud, say) is
    // opened as its content, as without the flag.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      const bool link = handleIsLink(h);
      CloseHandle(h);
      if (link) {
        errno = ELOOP;
        return -1;
      }
      h = CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, attributes,
                      nullptr);
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD existing = GetFileAttributesW(name.c_str());
    if (error == ERROR_ACCESS_DENIED && existing != INVALID_FILE_ATTRIBUTES &&
        (existing & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = disposition == CREATE_NEW ? EEXIST : EISDIR;  // a folder has the name
      return -1;
    }
    failWith(error);
    return -1;
  }
  Handle file(h);
  int crt = _O_BINARY | _O_NOINHERIT;
  crt |= !write ? _O_RDONLY : read ? _O_RDWR : _O_WRONLY;
  if (flags & kPlatformAppend) crt |= _O_APPEND;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), crt);
  if (fd < 0) {
    errno = EMFILE;
    return -1;
  }
  file.release();  // the descriptor's now: close() closes the handle
  return fd;
}

std::FILE* platformOpenStream(const std::string& path, const char* mode) {
  if (mode == nullptr || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) {
    errno = EINVAL;
    return nullptr;
  }
  const bool update = std::strchr(mode, '+') != nullptr;
  unsigned flags = kPlatformRead;
  if (mode[0] == 'w') flags = kPlatformWrite | kPlatformCreate | kPlatformTruncate;
  if (mode[0] == 'a') flags = kPlatformWrite | kPlatformCreate | kPlatformAppend;
  if (update) flags |= kPlatformRead | kPlatformWrite;
  if (std::strchr(mode, 'x') != nullptr) flags |= kPlatformExclusive;
  int fd = platformOpen(path, flags);
  if (fd < 0) return nullptr;
  const char streamMode[] = {mode[0], update ? '+' : 'b', update ? 'b' : '\0', '\0'};
  std::FILE* stream = platformStreamOf(fd, streamMode);
  if (stream == nullptr) {
    const int error = errno;
    _close(fd);
    errno = error;
  }
  return stream;
}

std::FILE* platformStreamOf(int fd, const char* mode) {
  std::string binary = mode != nullptr ? mode : "";
  if (binary.find('b') == std::string::npos) binary += 'b';
  return _fdopen(fd, binary.c_str());
}

bool platformStatus(const std::string& path, PlatformFileStatus* status) {
  return statusOfPath(path, true, status);
}

bool platformLinkStatus(const std::string& path, PlatformFileStatus* status) {
  return statusOfPath(path, false, status);
}

bool platformDescriptorStatus(int fd, PlatformFileStatus* status) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return statusOfHandle(h, false, status);
}

bool platformRename(const std::string& from, const std::string& to) {
  std::wstring source, target;
  if (!toSystem(from, &source) || !toSystem(to, &target)) return false;
  return despiteReadOnly(target, [&] {
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  });
}

bool platformRemoveFile(const std::string& path) {
  std::wstring name;
  return toSystem(path, &name) && removeFileOrLink(name);
}

bool platformRemoveFolder(const std::string& path) {
  std::wstring name;
  return toSystem(path, &name) && removeFolder(name);
}

bool platformRemove(const std::string& path) {
  std::wstring name;
  if (!toSystem(path, &name)) return false;
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !pathIsLink(name, attributes)) {
    return removeFolder(name);
  }
  return removeFileOrLink(name);
}

bool platformMakeFolder(const std::string& path, unsigned) {
  std::wstring name;
  return toSystem(path, &name) && (CreateDirectoryW(name.c_str(), nullptr) || failWithLast());
}

bool platformHardLink(const std::string& from, const std::string& to) {
  std::wstring source, target;
  return toSystem(from, &source) && toSystem(to, &target) &&
         (CreateHardLinkW(target.c_str(), source.c_str(), nullptr) || failWithLast());
}

bool platformCanWrite(const std::string& path) {
  static std::atomic<unsigned> probes{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name;
    const std::string probe = childPath(path, ".zp-write-probe-") +
                              std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(probes.fetch_add(1));
    if (!toSystem(probe, &name)) return false;
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN |
                               FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);  // and with it the file
      return true;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return failWithLast();
  }
  return failWith(ERROR_FILE_EXISTS);
}

bool platformListFolder(const std::string& path,
                        const std::function<bool(const char*, PlatformFileKind)>& visit) {
  std::wstring name;
  if (!toSystem(path, &name)) return false;
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  if (name.back() != L'\\') name += L'\\';
  name += L'*';
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileExW(name.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A drive's top folder lists no "." or "..": nothing found is an empty folder there.
    return GetLastError() == ERROR_FILE_NOT_FOUND || failWithLast();
  }
  do {
    if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0)
      continue;
    // A name that is no valid UTF-16 has no UTF-8 spelling, so nothing here could name it.
    const std::string entryName = narrow(entry.cFileName);
    if (entryName.empty()) continue;
    if (!visit(entryName.c_str(), kindOfEntry(entry))) break;
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return true;
}

bool PlatformFolder::open(const std::string& path, Use use, bool follow) {
  close();
  if (use == Use::kLookUp) {
    // Lookups go by path: holding the folder would only keep others from renaming it.
    PlatformFileStatus status;
    if (!statusOfPath(path, follow, &status)) return false;
    if (status.kind != PlatformFileKind::kFolder) {
      errno = status.kind == PlatformFileKind::kLink ? ELOOP : ENOTDIR;
      return false;
    }
    path_ = path;
    return true;
  }
  std::wstring name;
  if (!toSystem(path, &name)) return false;
  // Without FILE_SHARE_DELETE: while this handle is open, neither this folder nor any folder on
  // the way to it can be renamed or removed, so its path keeps leading to it.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr));
  if (!h.valid()) return failWithLast();
  PlatformFileStatus status;
  if (!statusOfHandle(h.get(), !follow, &status)) return false;
  if (status.kind != PlatformFileKind::kFolder) {
    errno = status.kind == PlatformFileKind::kLink ? ELOOP : ENOTDIR;
    return false;
  }
  handle_ = h.release();
  path_ = path;
  return true;
}

bool PlatformFolder::openChild(const PlatformFolder& parent, const char* name) {
  if (!parent.isOpen()) {
    close();
    errno = EBADF;
    return false;
  }
  return open(childPath(parent.path_, name), Use::kChange, false);
}

void PlatformFolder::close() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  path_.clear();
}

bool PlatformFolder::isOpen() const { return !path_.empty(); }

bool PlatformFolder::status(const char* name, bool follow, PlatformFileStatus* status) const {
  if (!isOpen()) {
    errno = EBADF;
    return false;
  }
  return statusOfPath(childPath(path_, name), follow, status);
}

bool PlatformFolder::list(const std::function<bool(const char*, PlatformFileKind)>& visit) {
  if (handle_ == nullptr) {
    errno = EBADF;
    return false;
  }
  return platformListFolder(path_, visit);
}

bool PlatformFolder::remove(const char* name, bool folder) const {
  if (handle_ == nullptr) {
    errno = EBADF;
    return false;
  }
  return folder ? platformRemoveFolder(childPath(path_, name))
                : platformRemoveFile(childPath(path_, name));
}

bool platformSetMode(const std::string&, unsigned) { return true; }

bool platformSetDescriptorMode(int, unsigned) { return true; }

unsigned platformCreationMask() { return 0; }

bool platformFlush(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  return FlushFileBuffers(h) || failWithLast();
}

void platformStartWriteback(int fd) {
  // platformSyncFolders has nothing to sync a whole file system with here.
  (void)platformFlush(fd);
}

void platformReadSequentially(int) {}

bool platformLockFile(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  OVERLAPPED at{};
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                 &at)) {
    return true;
  }
  const DWORD error = GetLastError();
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK
                                                                      : errnoOf(error);
  return false;
}

void platformUnlockFile(int fd) {
  HANDLE h = handleOf(fd);
  OVERLAPPED at{};
  if (h != INVALID_HANDLE_VALUE) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
}

int platformProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool platformLocalTime(std::time_t t, std::tm* parts) { return localtime_s(parts, &t) == 0; }

bool platformUtcTime(std::time_t t, std::tm* parts) { return gmtime_s(parts, &t) == 0; }

bool platformIsTerminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  HANDLE h = handleOf(_fileno(stream));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
         SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int platformTerminalColumns(std::FILE* stream) {
  if (stream == nullptr) return 0;
  HANDLE h = handleOf(_fileno(stream));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool platformOnStopRequest(void (*handler)(int)) {
  stopHandler.store(handler);
  // A parent may have started the program with Ctrl-C ignored, which the program inherits;
  // a handler of its own takes that back, as installing a signal action does on POSIX.
  (void)SetConsoleCtrlHandler(nullptr, FALSE);
  return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void platformEndBySignal(int number) { _exit(128 + number); }
