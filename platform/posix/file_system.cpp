/*
 * Turns each request into one or a few system calls and passes failures back with the errno those
 * calls left. Status queries by path, by descriptor and inside an open folder share one
 * conversion, and both ways of listing share one loop. A PlatformFolder starts its lookups and
 * removals from one descriptor; its first listing hands that descriptor to a directory stream,
 * which then owns it, so close() releases either the stream or the bare descriptor. The two
 * stop-signal functions also belong together: the second relies on how the first installs the
 * handler.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int64_t nanoseconds(const timespec& t) {
  // Widened before multiplying, so the product is 64-bit whatever the size of time_t: 2 s and 5 ns
  // give 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

PlatformFileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return PlatformFileKind::kRegular;
  if (S_ISDIR(mode)) return PlatformFileKind::kFolder;
  if (S_ISLNK(mode)) return PlatformFileKind::kLink;
  return PlatformFileKind::kOther;
}

void fill(const struct stat& st, PlatformFileStatus* status) {
  status->kind = kindOf(st.st_mode);
  status->size = static_cast<int64_t>(st.st_size);
  status->modifiedNanos = nanoseconds(st.st_mtim);
  status->changedNanos = nanoseconds(st.st_ctim);
  // The file type bits are dropped here, as kind already holds them: a regular file's 0100644
  // becomes 0644.
  status->mode = static_cast<unsigned>(st.st_mode & 07777);
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
}

PlatformFileKind kindOfEntry(unsigned char type) {
  switch (type) {
    case DT_REG: return PlatformFileKind::kRegular;
    case DT_DIR: return PlatformFileKind::kFolder;
    case DT_LNK: return PlatformFileKind::kLink;
    // Some file systems don't record types in their folders; this must stay apart from kOther, or
    // callers would take ordinary files for devices.
    case DT_UNKNOWN: return PlatformFileKind::kUnknown;
    default: return PlatformFileKind::kOther;
  }
}

// Leaves dir open, since its owner differs between the callers. The name passed to visit lies in
// the stream's own buffer, so a visitor that needs it later must copy it. Ending early through
// visit still counts as success.
bool listEntries(DIR* dir, const std::function<bool(const char*, PlatformFileKind)>& visit) {
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!visit(e->d_name, kindOfEntry(e->d_type))) break;
  }
  return true;
}

}  // namespace

int platformOpen(const std::string& path, unsigned flags, unsigned mode) {
  // The access mode is a choice of one value, not a set of bits: O_RDONLY is 0 on Linux, and
  // O_RDWR is not O_RDONLY | O_WRONLY. With neither flag the file opens for reading.
  int how = (flags & kPlatformWrite) ? ((flags & kPlatformRead) ? O_RDWR : O_WRONLY) : O_RDONLY;
  how |= O_CLOEXEC;
  if (flags & kPlatformCreate) how |= O_CREAT;
  if (flags & kPlatformExclusive) how |= O_EXCL;
  if (flags & kPlatformTruncate) how |= O_TRUNC;
  if (flags & kPlatformAppend) how |= O_APPEND;
  if (flags & kPlatformNoFollow) how |= O_NOFOLLOW;
  if (flags & kPlatformNoWait) how |= O_NONBLOCK;
  int fd = ::open(path.c_str(), how, static_cast<mode_t>(mode));
  if (fd >= 0 && (flags & kPlatformNoWait)) {
    // O_NONBLOCK only kept open() from waiting; reads wait as usual.
    int now = ::fcntl(fd, F_GETFL);
    // Clears one bit of the flags just read, so that others such as O_APPEND stay in force.
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  }
  return fd;
}

std::FILE* platformOpenStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::FILE* platformStreamOf(int fd, const char* mode) { return ::fdopen(fd, mode); }

bool platformStatus(const std::string& path, PlatformFileStatus* status) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  fill(st, status);
  return true;
}

bool platformLinkStatus(const std::string& path, PlatformFileStatus* status) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  fill(st, status);
  return true;
}

bool platformDescriptorStatus(int fd, PlatformFileStatus* status) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  fill(st, status);
  return true;
}

bool platformRename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool platformRemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool platformRemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool platformRemove(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool platformMakeFolder(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool platformHardLink(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

// access() judges by the real user and group, not the effective ones, and tells only how things
// stand at this moment.
bool platformCanWrite(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool platformListFolder(const std::string& path,
                        const std::function<bool(const char*, PlatformFileKind)>& visit) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  listEntries(dir, visit);
  ::closedir(dir);
  return true;
}

bool PlatformFolder::open(const std::string& path, Use use, bool follow) {
  close();
  // O_PATH gives a descriptor that serves as a starting point for lookups without the right to
  // read the folder, but cannot be listed.
  int how = (use == Use::kLookUp ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
  if (!follow) how |= O_NOFOLLOW;
  fd_ = ::open(path.c_str(), how);
  return fd_ >= 0;
}

bool PlatformFolder::openChild(const PlatformFolder& parent, const char* name) {
  // Runs before parent is looked at, so parent must be another object: a folder given as its own
  // parent is closed here and fails with EBADF.
  close();
  if (parent.fd_ < 0) {
    errno = EBADF;
    return false;
  }
  fd_ = ::openat(parent.fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd_ >= 0;
}

void PlatformFolder::close() {
  // A listing owns the descriptor it was started on.
  if (handle_ != nullptr) {
    ::closedir(static_cast<DIR*>(handle_));
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  // Both are reset, so a second close(), or the destructor after it, does nothing.
  handle_ = nullptr;
  fd_ = -1;
}

bool PlatformFolder::isOpen() const { return fd_ >= 0; }

bool PlatformFolder::status(const char* name, bool follow, PlatformFileStatus* status) const {
  struct stat st;
  if (::fstatat(fd_, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  fill(st, status);
  return true;
}

bool PlatformFolder::list(const std::function<bool(const char*, PlatformFileKind)>& visit) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (handle_ == nullptr) {
    // On success the stream takes over the descriptor; on failure fd_ still belongs to this object
    // and close() releases it.
    DIR* dir = ::fdopendir(fd_);
    if (!dir) return false;
    handle_ = dir;
    // Kept so that isOpen(), status() and remove() go on working during and after a listing.
    fd_ = ::dirfd(dir);
  }
  // The stream is not rewound: a later call goes on after the last entry read.
  return listEntries(static_cast<DIR*>(handle_), visit);
}

bool PlatformFolder::remove(const char* name, bool folder) const {
  return ::unlinkat(fd_, name, folder ? AT_REMOVEDIR : 0) == 0;
}

// The creation mask plays no part here: 0666 stays 0666 even under a mask of 022.
bool platformSetMode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool platformSetDescriptorMode(int fd, unsigned mode) {
  return ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
}

unsigned platformCreationMask() {
  // Read from the system's record of the process where it has one: setting the mask to learn it
  // would change it for every other thread meanwhile.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status != nullptr) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      // The blank in the format also matches the tab in the record, and %o reads octal: "0022"
      // gives 022.
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return mask & 0777;
  }
  // umask() can only be read by setting it, so the old mask is put back at once; 022 holds in
  // between.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

bool platformFlush(int fd) { return ::fsync(fd) == 0; }

void platformStartWriteback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

// A length of 0 means up to the end of the file. The result is dropped because reading works
// without the hint.
void platformReadSequentially(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool platformLockFile(int fd) {
  int locked;
  do {
    // The lock belongs to the opening of the file, so a duplicated or inherited descriptor shares
    // it, while a second open() competes for it.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}

void platformUnlockFile(int) {}  // closing the descriptor drops a flock() at once

int platformProcessId() { return static_cast<int>(::getpid()); }

bool platformLocalTime(std::time_t t, std::tm* parts) { return ::localtime_r(&t, parts) != nullptr; }

bool platformUtcTime(std::time_t t, std::tm* parts) { return ::gmtime_r(&t, parts) != nullptr; }

bool platformIsTerminal(std::FILE* stream) {
  return stream != nullptr && ::isatty(::fileno(stream)) == 1;
}

int platformTerminalColumns(std::FILE* stream) {
  winsize size{};
  if (stream == nullptr || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  // A terminal that doesn't know its size reports 0 columns, the same answer as for no terminal.
  return size.ws_col;
}

bool platformOnStopRequest(void (*handler)(int)) {
  // Zeroed flags leave out SA_RESTART, so a blocking call interrupted by the handler can fail with
  // EINTR. They also leave out SA_NODEFER, which keeps the signal blocked while its handler runs.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  bool interrupt = ::sigaction(SIGINT, &action, nullptr) == 0;
  // Tried even when the first call failed, so after a false result one of the two handlers may be
  // in place.
  bool terminate = ::sigaction(SIGTERM, &action, nullptr) == 0;
  return interrupt && terminate;
}

// The parent sees a death by signal, not an ordinary exit; a shell typically shows 130 for SIGINT,
// 128 + 2.
void platformEndBySignal(int number) {
  // The signal is blocked while its handler runs: raised again with the default action, it ends
  // the process as soon as the handler returns.
  ::signal(number, SIG_DFL);
  ::raise(number);
}
