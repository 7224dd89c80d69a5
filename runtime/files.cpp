#include "zephane/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  // Opening a folder succeeds here but reads fail; a folder never counts as a file. A pipe or
  // device is refused too, so that a stray one cannot stall a reader.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // The descriptor goes back to blocking reads; O_NONBLOCK only kept open() from waiting.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *size = static_cast<long long>(st.st_size);
  return fd;
}

long long readFull(int fd, void* buffer, long long count) {
  char* at = static_cast<char*>(buffer);
  long long done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, at + done, static_cast<size_t>(count - done));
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
    ssize_t n = ::write(fd, at + done, static_cast<size_t>(count - done));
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
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// "top/" -> "top": the name itself, so that a trailing '/' does not make the system follow a
// symbolic link that the caller named.
std::string withoutTrailingSlashes(const char* folder) {
  std::string s(folder);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isDirectoryEntry(int dirfd, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;  // links, files and the rest are removed as names
  struct stat st;
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes everything inside the open folder; returns the result of the last entry's removal.
// Works on descriptors with O_NOFOLLOW so that a link swapped in for a folder is never entered.
int removeEntries(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return -1;
  }
  int dfd = ::dirfd(dir);
  int result = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (isDirectoryEntry(dfd, e)) {
      int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int inner = sub < 0 ? -1 : removeEntries(sub);
      int self = ::unlinkat(dfd, e->d_name, AT_REMOVEDIR);
      result = inner != 0 ? inner : self;
    } else {
      result = ::unlinkat(dfd, e->d_name, 0);
    }
  }
  ::closedir(dir);
  return result;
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

ZP_API int zp_file_remove(const char* path) { return path ? std::remove(path) : -1; }

ZP_API int zp_file_rename(const char* old_path, const char* new_path) {
  return old_path && new_path ? std::rename(old_path, new_path) : -1;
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
  struct stat srcStat, destStat;
  if (exists && ::fstat(in.get(), &srcStat) == 0 && ::stat(dest, &destStat) == 0 &&
      srcStat.st_dev == destStat.st_dev && srcStat.st_ino == destStat.st_ino) {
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

static void folderMake(const char* path) {
  if (!path || !*path) return;
  std::string prefix;
  int previous = -1;
  for (int p = 0; path[p]; ++p) {
    if (path[p] != '/') continue;
    bool empty = p == previous + 1;
    bool drive = !empty && p >= previous + 3 && path[previous + 2] == ':';
    if (!empty && !drive) {
      prefix.assign(path, static_cast<size_t>(p) + 1);
      ::mkdir(prefix.c_str(), 0777);  // an existing folder or a failure shows when a file is made
    }
    previous = p;
  }
}

ZP_API void zp_folder_make(const char* path) {
  zp::guardVoid([&] { folderMake(path); });
}

static int folderRemove(const char* folder) {
  if (!folder || !*folder) return -1;
  std::string self = withoutTrailingSlashes(folder);
  if (self == "/") return -1;  // never the whole file system, whatever a caller computed
  struct stat st;
  if (::lstat(self.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return ::unlink(self.c_str());  // a link goes, never its target
  if (!S_ISDIR(st.st_mode)) return -1;                       // a file named as a folder stays
  // "/./" or "/.." name the root as well as "/" does.
  struct stat root;
  if (::stat("/", &root) == 0 && root.st_dev == st.st_dev && root.st_ino == st.st_ino) return -1;
  int fd = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int entries = fd < 0 ? -1 : removeEntries(fd);
  int rc = ::rmdir(self.c_str());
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
