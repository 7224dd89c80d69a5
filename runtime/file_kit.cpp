#include "runtime/file_kit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/file_system.h"
#include "runtime/files_internal.h"
#include "zephane/files.h"

namespace zp {

UniqueFile openRegularStream(const char* path, long long* size) {
  int fd = openForReading(path, size);
  if (fd < 0) return nullptr;
  UniqueFile stream(platformStreamOf(fd, "rb"));
  if (!stream) ::close(fd);
  return stream;
}

bool readWholeFile(const std::string& path, std::string* text, bool* failed) {
  text->clear();
  if (failed != nullptr) *failed = false;
  UniqueFile in(platformOpenStream(path, "rb"));
  if (!in) return false;
  char buffer[64 * 1024];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) text->append(buffer, n);
  if (failed != nullptr) *failed = std::ferror(in.get()) != 0;
  return true;
}

namespace {

// Small writes (record headers, names) gather here; larger ones go straight to the file.
constexpr size_t kBufferSize = 64 * 1024;
// The longest name one folder entry may have on the file systems we write to.
constexpr size_t kNameMax = 255;

std::atomic<unsigned> tempCounter{0};

std::string temporaryBeside(const std::string& target, unsigned n) {
  std::string suffix = ".zptmp-" + std::to_string(platformProcessId()) + "-" + std::to_string(n);
  size_t slash = target.rfind('/');
  size_t lastPart = slash == std::string::npos ? target.size() : target.size() - slash - 1;
  if (lastPart + suffix.size() <= kNameMax) return target + suffix;
  // A name this long cannot take the suffix: a short name in the same folder still renames
  // within one file system.
  return (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + suffix;
}

// The target's own folder when it exists, else the nearest folder above it that does ("" for
// the current folder); always ends with '/' unless empty.
std::string nearestExistingFolder(const std::string& target) {
  size_t slash = target.rfind('/');
  while (slash != std::string::npos) {
    std::string folder = target.substr(0, slash + 1);
    PlatformFileStatus st;
    if (slash == 0 || (platformStatus(folder, &st) && st.kind == PlatformFileKind::kFolder)) {
      return folder;
    }
    slash = target.rfind('/', slash - 1);
  }
  return std::string();
}

}  // namespace

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::fail(int error) {
  if (!failed_) errno_ = error;
  failed_ = true;
}

bool AtomicFile::create(const std::string& path, Folders folders) {
  // A fresh file of our own: never one someone left there, never through a link. Folders are
  // made only when the first open says one is missing: almost always they are there already.
  const unsigned flags = kPlatformWrite | kPlatformCreate | kPlatformExclusive | kPlatformNoFollow;
  const unsigned mode = mode_ == kKeepMode ? createMode_ : 0600;
  int fd = platformOpen(path, flags, mode);
  if (fd < 0 && errno == ENOENT && folders == Folders::kMake) {
    zp_folder_make(path.c_str());
    fd = platformOpen(path, flags, mode);
  }
  if (fd < 0) {
    errno_ = errno;
    return false;
  }
  fd_ = fd;
  temp_ = path;
  return true;
}

void AtomicFile::start(const std::string& target, int mode, Folders folders) {
  discard();
  failed_ = false;
  errno_ = 0;
  written_ = 0;
  mode_ = mode;
  createMode_ = 0666;
  folders_ = folders;
  target_ = target;
}

bool AtomicFile::open(const std::string& target, int mode, Folders folders) {
  start(target, mode, folders);
  if (target.empty()) return false;
  std::string base = target;
  if (folders == Folders::kAtCommit) {
    std::string folder = nearestExistingFolder(target);
    size_t slash = target.rfind('/');
    // The name itself does not matter here: it only has to be too long to take the suffix, so
    // that the temporary gets a short name of its own in that folder.
    if (folder.size() != (slash == std::string::npos ? 0 : slash + 1)) {
      base = folder + std::string(kNameMax, 'x');
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (create(temporaryBeside(base, tempCounter.fetch_add(1)),
               folders == Folders::kAtCommit ? Folders::kExisting : folders)) {
      return true;
    }
    if (errno_ != EEXIST) break;
  }
  return false;
}

bool AtomicFile::openAt(const std::string& tempPath, Folders folders, unsigned createMode) {
  start(std::string(), kKeepMode, folders);
  createMode_ = createMode;
  if (tempPath.empty()) return false;
  if (folders == Folders::kAtCommit) folders = Folders::kMake;  // the temporary is the caller's
  if (create(tempPath, folders)) return true;
  if (errno_ != EEXIST) return false;
  // A leftover of an interrupted run goes; a link there goes as a link, its target untouched.
  (void)platformRemoveFile(tempPath);
  return create(tempPath, folders);
}

bool AtomicFile::openAppend(const std::string& path) {
  start(std::string(), kKeepMode, Folders::kExisting);
  int fd = platformOpen(path, kPlatformWrite | kPlatformAppend | kPlatformNoFollow);
  PlatformFileStatus st;
  if (fd >= 0 && (!platformDescriptorStatus(fd, &st) || st.kind != PlatformFileKind::kRegular)) {
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    errno_ = errno;
    return false;
  }
  fd_ = fd;
  temp_ = path;
  written_ = static_cast<uint64_t>(st.size);
  return true;
}

bool AtomicFile::writeDirect(const void* data, size_t len) {
  errno = 0;
  if (static_cast<size_t>(writeFull(fd_, data, static_cast<long long>(len))) != len) {
    fail(errno != 0 ? errno : EIO);  // a short count without errno: the disk is full
  }
  return !failed_;
}

bool AtomicFile::flush() {
  size_t n = buffered_;
  buffered_ = 0;
  if (failed_) return false;
  return n == 0 || writeDirect(buffer_.get(), n);
}

bool AtomicFile::write(const void* data, size_t len) {
  if (fd_ < 0 || failed_) return false;
  if (len == 0) return true;
  written_ += len;
  if (len < kBufferSize && !buffer_) buffer_.reset(new (std::nothrow) unsigned char[kBufferSize]);
  if (len < kBufferSize && buffer_) {
    if (len > kBufferSize - buffered_ && !flush()) return false;
    std::memcpy(buffer_.get() + buffered_, data, len);
    buffered_ += len;
    return true;
  }
  return flush() && writeDirect(data, len);
}

bool AtomicFile::closeFile() {
  if (fd_ < 0) return !failed_;
  UniqueFd fd(fd_);
  fd_ = -1;
  if (startWriteback_ && !failed_) platformStartWriteback(fd.get());
  // A close that fails may have lost written data (quota, a full network disk).
  if (!fd.close()) fail(errno);
  return !failed_;
}

AtomicFile::Outcome AtomicFile::commit() {
  if (target_.empty()) {
    discard();
    return Outcome::kNotOpen;
  }
  return commitTo(target_);
}

AtomicFile::Outcome AtomicFile::commitTo(const std::string& target) {
  if (fd_ < 0) return Outcome::kNotOpen;
  flush();
  if (mode_ != kKeepMode) {
    if (!platformSetDescriptorMode(fd_, static_cast<unsigned>(mode_))) fail(errno);
  } else {
    // The replaced file lends its permissions; not being able to read them is no failure.
    PlatformFileStatus st;
    if (platformStatus(target, &st) && st.kind == PlatformFileKind::kRegular) {
      (void)platformSetDescriptorMode(fd_, st.mode & 07777);
    }
  }
  if (!closeFile()) {
    discard();
    return Outcome::kWriteFailed;
  }
  if (folders_ == Folders::kAtCommit) zp_folder_make(target.c_str());
  if (!platformRename(temp_, target)) {
    fail(errno);
    discard();
    return Outcome::kRenameFailed;
  }
  temp_.clear();
  return Outcome::kOk;
}

bool AtomicFile::keep() {
  if (fd_ < 0) return false;
  flush();
  if (!closeFile()) {
    discard();
    return false;
  }
  temp_.clear();  // the caller's now
  return true;
}

void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  buffered_ = 0;
  if (!temp_.empty()) {
    (void)platformRemoveFile(temp_);  // closed first: Windows keeps an open file's name
    temp_.clear();
  }
}

bool isSafeRelativePath(const char* name, size_t maxLength) {
  if (!name || !*name || name[0] == '/') return false;
  if (std::strlen(name) > maxLength) return false;
  const char* component = name;
  for (const char* p = name;; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == 0) {
      size_t n = static_cast<size_t>(p - component);
      if (n == 0) return false;
      if ((n == 1 && component[0] == '.') ||
          (n == 2 && component[0] == '.' && component[1] == '.')) {
        return false;
      }
      if (c == 0) return true;
      component = p + 1;
    } else if (c == '\\' || c == ':' || c < 0x20) {
      return false;
    }
  }
}

bool isContainedRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // A NUL would cut the path short somewhere else.
  if (name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

enum class EntryKind { kFile, kFolder, kSkip };

// Only regular files reach a walk's visitor (a pipe would stall the reader), and a link to a
// folder is not followed, so a link cannot lead the walk out of the tree or round in a circle.
EntryKind entryKind(const std::string& path, PlatformFileKind kind, int64_t* size) {
  PlatformFileStatus st;
  switch (kind) {
    case PlatformFileKind::kFolder: return EntryKind::kFolder;
    case PlatformFileKind::kRegular:
      *size = platformLinkStatus(path, &st) ? st.size : 0;
      return EntryKind::kFile;
    case PlatformFileKind::kLink:
      if (!platformStatus(path, &st)) return EntryKind::kSkip;  // a dangling link
      *size = st.size;
      return st.kind == PlatformFileKind::kRegular ? EntryKind::kFile : EntryKind::kSkip;
    case PlatformFileKind::kUnknown:
      if (!platformLinkStatus(path, &st)) return EntryKind::kSkip;
      if (st.kind == PlatformFileKind::kFolder) return EntryKind::kFolder;
      if (st.kind == PlatformFileKind::kLink) return entryKind(path, PlatformFileKind::kLink, size);
      *size = st.size;
      return st.kind == PlatformFileKind::kRegular ? EntryKind::kFile : EntryKind::kSkip;
    default: return EntryKind::kSkip;
  }
}

// false: the folder cannot be listed, or the visitor ended the walk (*stopped).
bool walkBelow(const std::string& top, const std::string& relative, const WalkVisitor& visitor,
               bool* stopped) {
  std::string folder = top + relative;
  std::string name;
  std::string full;
  bool listed = platformListFolder(folder.empty() ? "." : folder, [&](const char* entry,
                                                                       PlatformFileKind kind) {
    name.assign(relative).append(entry);
    full.assign(top).append(name);
    int64_t size = 0;
    switch (entryKind(full, kind, &size)) {
      case EntryKind::kFolder: walkBelow(top, name + "/", visitor, stopped); break;
      case EntryKind::kFile:
        if (!visitor(name, full, static_cast<uint64_t>(size))) *stopped = true;
        break;
      case EntryKind::kSkip: break;
    }
    return !*stopped;
  });
  return listed && !*stopped;
}

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

bool walkFolder(const std::string& top, const WalkVisitor& visitor) {
  bool stopped = false;
  return walkBelow(top, "", visitor, &stopped);
}

bool ArchiveRecordWriter::open(const std::string& path, AtomicFile::Folders folders) {
  failed_ = false;
  return file_.open(path, AtomicFile::kKeepMode, folders);
}

void ArchiveRecordWriter::add(std::string_view name, std::string_view stream) {
  if (failed_) return;
  if (!file_.isOpen() || name.size() > UINT32_MAX || stream.size() > UINT32_MAX) {
    failed_ = true;
    return;
  }
  unsigned char header[8];
  putLe32(header, static_cast<uint32_t>(name.size()));
  putLe32(header + 4, static_cast<uint32_t>(stream.size()));
  if (!file_.write(header, sizeof header) || !file_.write(name.data(), name.size()) ||
      !file_.write(stream.data(), stream.size())) {
    failed_ = true;
  }
}

bool ArchiveRecordWriter::finish() {
  if (failed_ || !file_.isOpen()) {
    file_.discard();
    return false;
  }
  return file_.commit() == AtomicFile::Outcome::kOk;
}

}  // namespace zp

namespace zp {

uint64_t nameHash(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

FileLock::Result FileLock::acquire(const std::string& path) {
  release();
  errno_ = 0;
  // Read-only: an open lock must not keep the folder's file system from being remounted read-only.
  int fd = platformOpen(path, kPlatformRead | kPlatformCreate | kPlatformNoFollow, 0644);
  if (fd < 0) {
    errno_ = errno;
    return Result::kFailed;
  }
  if (!platformLockFile(fd)) {
    errno_ = errno;
    ::close(fd);
    return errno_ == EWOULDBLOCK ? Result::kBusy : Result::kFailed;
  }
  fd_ = fd;
  path_ = path;
  return Result::kHeld;
}

void FileLock::release() {
  if (fd_ < 0) return;
  platformUnlockFile(fd_);
  ::close(fd_);  // closing the last descriptor of the open file drops its lock
  fd_ = -1;
  path_.clear();
}

}  // namespace zp
