#include "zephane/files.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "zephane/strings.h"
#include "runtime/file_kit.h"
#include "runtime/files_internal.h"
#include "runtime/barrier.h"

namespace zp {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool UniqueFd::close() {
  if (fd_ < 0) return true;
  int rc = ::close(release());
  // A close that fails may have lost written data; EINTR on Linux still closes the descriptor.
  return rc == 0 || errno == EINTR;
}

int openForReading(const char* path, long long* size) {
  *size = 0;
  if (!path || !*path) return -1;
  // Opening a pipe must not wait for a writer: it is refused below.
  int fd = platformOpen(path, kPlatformRead | kPlatformNoWait);
  if (fd < 0) return -1;
  PlatformFileStatus st;
  // Opening a folder succeeds here but reads fail; a folder never counts as a file. A pipe or
  // device is refused too, so that a stray one cannot stall a reader.
  if (!platformDescriptorStatus(fd, &st) || st.kind != PlatformFileKind::kRegular) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<long long>(st.size);
  return fd;
}

namespace {

// One read or write at a time moves at most this much (Windows counts in 32 bits).
constexpr long long kMaxStep = 1 << 30;

size_t stepOf(long long left) { return static_cast<size_t>(left < kMaxStep ? left : kMaxStep); }

}  // namespace

long long readFull(int fd, void* buffer, long long count) {
  char* at = static_cast<char*>(buffer);
  long long done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, at + done, stepOf(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

long long writeFull(int fd, const void* buffer, long long count) {
  const char* at = static_cast<const char*>(buffer);
  long long done = 0;
  while (done < count) {
    ssize_t n = ::write(fd, at + done, stepOf(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

}  // namespace zp

namespace {

using zp::UniqueFd;

// Copies run through a fixed buffer so that a large package never has to fit in memory whole.
constexpr long long kCopyChunk = 1 << 20;

int createForWriting(const char* path) {
  if (!path || !*path) return -1;
  return platformOpen(path, kPlatformWrite | kPlatformCreate | kPlatformTruncate, 0666);
}

// "top/" -> "top": the name itself, so that a trailing '/' does not make the system follow a
// symbolic link that the caller named.
std::string withoutTrailingSlashes(const char* folder) {
  std::string s(folder);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isDirectoryEntry(const PlatformFolder& folder, const char* name, PlatformFileKind kind) {
  if (kind == PlatformFileKind::kFolder) return true;
  // Links, files and the rest are removed as names.
  if (kind != PlatformFileKind::kUnknown) return false;
  PlatformFileStatus st;
  return folder.status(name, false, &st) && st.kind == PlatformFileKind::kFolder;
}

// Removes everything inside the open folder; returns the result of the last entry's removal.
// Works on held folders, each opened without following a link, so that a link swapped in for a
// folder is never entered.
int removeEntries(PlatformFolder& folder) {
  int result = 0;
  bool listed = folder.list([&](const char* name, PlatformFileKind kind) {
    if (isDirectoryEntry(folder, name, kind)) {
      int inner = -1;
      {
        PlatformFolder sub;
        if (sub.openChild(folder, name)) inner = removeEntries(sub);
      }  // closed first: an open folder cannot be removed everywhere
      int self = folder.remove(name, true) ? 0 : -1;
      result = inner != 0 ? inner : self;
    } else {
      result = folder.remove(name, false) ? 0 : -1;
    }
    return true;
  });
  return listed ? result : -1;
}

}  // namespace

ZP_BEGIN_C

ZP_API bool zp_file_create(const char* path) {
  UniqueFd fd(createForWriting(path));
  return fd.valid() && fd.close();
}

static int fileRead(const char* path, void** data, int* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  long long length = 0;
  UniqueFd fd(zp::openForReading(path, &length));
  // Sizes are int throughout the interface; a larger file cannot be described, so it is refused.
  if (!fd.valid() || length > INT_MAX) return -1;
  if (length == 0) return 0;
  void* block = std::malloc(static_cast<size_t>(length));
  if (!block) return -1;
  int got = static_cast<int>(zp::readFull(fd.get(), block, length));
  if (data && got > 0) {
    *data = block;
  } else {
    std::free(block);
  }
  if (size) *size = got;
  return got;
}

ZP_API int zp_file_read(const char* path, void** data, int* size) {
  return zp::guard<int>(-1, [&] { return fileRead(path, data, size); });
}

ZP_API int zp_file_write(const char* path, const void* data, int length) {
  UniqueFd fd(createForWriting(path));
  if (!fd.valid()) return -1;
  int written = 0;
  if (data && length > 0) written = static_cast<int>(zp::writeFull(fd.get(), data, length));
  // A failed close can mean lost data (quota, full disk on a network mount): report it.
  if (!fd.close()) return -1;
  return written;
}

ZP_API char* zp_file_relative_path(const char* base, const char* path) {
  if (!path || !*path) return nullptr;
  if (zp_find_first_string(path, base ? base : "") < 0) return nullptr;
  return zp_sub_string(path, static_cast<int>(zp_strlen(base)),
                       static_cast<int>(std::strlen(path)) - 1);
}

ZP_API char* zp_file_suffix(const char* path) {
  int dot = zp_find_last_char(path, '.');
  if (dot < 0) return nullptr;
  return zp_sub_string(path, dot, static_cast<int>(std::strlen(path)) - 1);
}

ZP_API bool zp_file_find(const char* path) {
  long long length = 0;
  UniqueFd fd(zp::openForReading(path, &length));
  return fd.valid();
}

ZP_API int zp_file_remove(const char* path) { return path && platformRemove(path) ? 0 : -1; }

ZP_API int zp_file_rename(const char* old_path, const char* new_path) {
  return old_path && new_path && platformRename(old_path, new_path) ? 0 : -1;
}

static bool fileCopy(const char* src, const char* dest, int* size, bool overwrite) {
  if (size) *size = 0;
  if (!dest || !*dest) return false;
  bool exists = zp_file_find(dest);
  if (exists && !overwrite) return false;

  long long length = 0;
  UniqueFd in(zp::openForReading(src, &length));
  if (!in.valid() || length > INT_MAX) return false;

  char* folder = zp_file_folder(dest);
  if (folder) zp_folder_make(folder);
  zp_free(folder);
  if (size) *size = static_cast<int>(length);

  // Truncating the destination first would empty a source that is the same file; the copy of a
  // file onto itself is the file as it is.
  PlatformFileStatus srcStat, destStat;
  if (exists && platformDescriptorStatus(in.get(), &srcStat) && platformStatus(dest, &destStat) &&
      srcStat.device == destStat.device && srcStat.inode == destStat.inode) {
    return true;
  }

  UniqueFd out(createForWriting(dest));
  if (!out.valid()) return false;
  std::vector<char> buffer(static_cast<size_t>(length < kCopyChunk ? length : kCopyChunk));
  long long copied = 0;
  while (copied < length) {
    long long want = length - copied < kCopyChunk ? length - copied : kCopyChunk;
    long long got = zp::readFull(in.get(), buffer.data(), want);
    if (got <= 0 || zp::writeFull(out.get(), buffer.data(), got) != got) break;
    copied += got;
  }
  bool closed = out.close();
  return copied == length && closed;
}

ZP_API bool zp_file_copy(const char* src, const char* dest, int* size, bool overwrite) {
  return zp::guard<bool>(false, [&] { return fileCopy(src, dest, size, overwrite); });
}

ZP_API char* zp_file_folder(const char* path) {
  int slash = zp_find_last_char(path, '/');
  if (slash <= 0) return nullptr;
  return zp_sub_string(path, 0, slash);
}

// Makes the folder path[0..end] (end is the index of a '/'), and the folders above it first when
// it cannot be made for want of them. Usually only the deepest level or two are missing, so
// trying from the bottom costs a call per missing folder rather than one per level. A component
// with ':' in second place reads as a drive and is never made (on Windows it is one, and no such
// name can be made); the folders above it still are.
static void makeFolderPrefix(const std::string& path, size_t end) {
  size_t previous = end > 0 ? path.rfind('/', end - 1) : std::string::npos;
  size_t start = previous == std::string::npos ? 0 : previous + 1;
  if (end >= start + 2 && path[start + 1] == ':') {
    if (previous != std::string::npos) makeFolderPrefix(path, previous);
    return;
  }
  std::string prefix = path.substr(0, end + 1);
  // An existing folder or a failure shows when a file is made.
  if (platformMakeFolder(prefix, 0777) || errno != ENOENT || previous == std::string::npos) return;
  makeFolderPrefix(path, previous);
  (void)platformMakeFolder(prefix, 0777);
}

static void folderMake(const char* path) {
  if (!path || !*path) return;
  std::string text(path);
  size_t last = text.rfind('/');
  if (last == std::string::npos || last == 0) return;
  makeFolderPrefix(text, last);
}

ZP_API void zp_folder_make(const char* path) {
  zp::guardVoid([&] { folderMake(path); });
}

static int folderRemove(const char* folder) {
  if (!folder || !*folder) return -1;
  std::string self = withoutTrailingSlashes(folder);
  if (self == "/") return -1;  // never the whole file system, whatever a caller computed
  PlatformFileStatus st;
  if (!platformLinkStatus(self, &st)) return -1;
  if (st.kind == PlatformFileKind::kLink) {
    return platformRemoveFile(self) ? 0 : -1;  // a link goes, never its target
  }
  if (st.kind != PlatformFileKind::kFolder) return -1;  // a file named as a folder stays
  // "/./" or "/.." name the root as well as "/" does.
  PlatformFileStatus root;
  if (platformStatus("/", &root) && root.device == st.device && root.inode == st.inode) return -1;
  int entries = -1;
  {
    PlatformFolder top;
    if (top.open(self, PlatformFolder::Use::kChange, false)) entries = removeEntries(top);
  }  // closed before the folder itself goes
  int rc = platformRemoveFolder(self) ? 0 : -1;
  return entries != 0 ? entries : rc;
}

ZP_API int zp_folder_remove(const char* folder) {
  return zp::guard<int>(-1, [&] { return folderRemove(folder); });
}

static int folderScan(const char* folder, zp_folder_callback callback, const char* base,
                          void* context) {
  if (!folder || !*folder) return -1;
  const char* top = base ? base : folder;
  bool listed = zp::walkFolder(folder, [&](const std::string&, const std::string& full, uint64_t) {
    if (callback) {
      // Relative to top by zp_file_relative_path's rule, one-byte names and all.
      char* relative = zp_file_relative_path(top, full.c_str());
      callback(top, relative, context);
      zp_free(relative);
    }
    return true;
  });
  return listed ? 0 : -1;
}

ZP_API int zp_folder_scan(const char* folder, zp_folder_callback callback, const char* base,
                          void* context) {
  return zp::guard<int>(-1, [&] { return folderScan(folder, callback, base, context); });
}

ZP_END_C
