// File building blocks of the library's own writers and readers: whole-file replacement, the
// safe-name rules for paths that come from elsewhere, the folder walk, and the folder archive's
// record writer. Internal: nothing here leaves the shared library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zp {

struct FileClose {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
// For files whose close result does not matter (readers); a writer checks fclose itself.
using UniqueFile = std::unique_ptr<FILE, FileClose>;

// Opens a regular file as a stream for reading; NULL for a missing file, a folder, or anything
// that is not a regular file (a pipe or device named by mistake would stall a reader). *size
// receives the file's size at opening.
UniqueFile openRegularStream(const char* path, long long* size);

// The content of the file at path as std::fopen and std::fread give it, whatever the script of
// its name; false (errno set) when it cannot be opened. A read that fails ends the text there,
// and *failed (when given) tells.
bool readWholeFile(const std::string& path, std::string* text, bool* failed = nullptr);

// New content for a file, written under a temporary name beside it and renamed over it once every
// byte is on disk: the target holds either its earlier content or all of the new one, never a
// part. Without a successful commit the temporary is removed again (also by the destructor).
//
// open() makes a fresh temporary of its own: target + ".zptmp-<pid>-<n>", or
// "<folder>/.zptmp-<pid>-<n>" when the target's last name part is too long for the suffix (a
// folder entry holds at most 255 bytes). It is created exclusively and never through a link.
// openAt() takes the caller's exact temporary path instead (a leftover there is replaced), for
// writers that rename later elsewhere.
//
// Not for several threads at once; separate instances are independent.
class AtomicFile {
 public:
  // Mode of the new file: the permissions of the file it replaces (a regular file), or the
  // process default (0666 less the umask) when there is none.
  static constexpr int kKeepMode = -1;
  // Missing parent folders: made at open, refused (open fails), or made only at commit, once the
  // content is complete; until then the temporary lies in the nearest folder that exists, so a
  // write that fails leaves no new folder behind.
  enum class Folders { kMake, kExisting, kAtCommit };
  enum class Outcome { kOk, kNotOpen, kWriteFailed, kRenameFailed };

  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // false when no temporary can be created (error() tells why). mode: kKeepMode or explicit
  // permission bits, applied at commit.
  [[nodiscard]] bool open(const std::string& target, int mode = kKeepMode,
                          Folders folders = Folders::kMake);
  // The temporary is exactly tempPath; commit() then needs commitTo() or keep(). It is created
  // with createMode less the process's creation mask, so that a file which is to have that mode
  // needs no further change.
  [[nodiscard]] bool openAt(const std::string& tempPath, Folders folders = Folders::kMake,
                            unsigned createMode = 0666);

  // Goes on writing at the end of an existing regular file (written() starts at its size); the
  // file is the caller's own: keep() closes it, discard() removes it.
  [[nodiscard]] bool openAppend(const std::string& path);
  // The content starts on its way to the disk when the file is closed, without waiting for it,
  // so that a later sync of the whole file system (see platformSyncFolders) finds little left to
  // write. Waiting per file would hold its writer for a disk round trip each time.
  void setStartWriteback(bool start) { startWriteback_ = start; }

  // Appends len bytes; false once any write failed (the failure stays and commit reports it).
  bool write(const void* data, size_t len);

  // Flushes and closes (a failed close counts as a failed write), applies the mode and renames
  // the temporary over the target given to open(). Anything but kOk leaves the target as it was
  // and the temporary removed.
  [[nodiscard]] Outcome commit();
  [[nodiscard]] Outcome commitTo(const std::string& target);
  // Flushes and closes, and leaves the complete temporary where it is for the caller; false (and
  // the temporary removed) when it is not complete.
  [[nodiscard]] bool keep();
  // Closes and removes the temporary now.
  void discard();

  bool isOpen() const { return fd_ >= 0; }
  bool failed() const { return failed_; }
  int error() const { return errno_; }  // errno of the first failure, 0 when none
  uint64_t written() const { return written_; }
  const std::string& tempPath() const { return temp_; }
  const std::string& target() const { return target_; }

 private:
  // Forgets any earlier file and its outcome and takes the new one's settings.
  void start(const std::string& target, int mode, Folders folders);
  bool create(const std::string& path, Folders folders);
  bool flush();
  bool writeDirect(const void* data, size_t len);
  bool closeFile();
  void fail(int error);

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  int mode_ = kKeepMode;
  unsigned createMode_ = 0666;
  Folders folders_ = Folders::kMake;
  bool failed_ = false;
  bool startWriteback_ = false;
  int errno_ = 0;
  uint64_t written_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t buffered_ = 0;
};

// An advisory lock on a file (created when missing, never removed: removing a lock file lets two
// holders lock two different files), held until release() or destruction. Other processes that
// lock the same file wait for nothing: they are refused at once. The lock belongs to this
// object's open file, so one process taking a second FileLock on the same file is refused too.
class FileLock {
 public:
  enum class Result { kHeld, kBusy, kFailed };
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // kFailed when the file cannot be made or opened (error() tells why); the lock is not held then.
  Result acquire(const std::string& path);
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int error() const { return errno_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
  std::string path_;
};

// FNV-1a of text: a short, stable stand-in for a name too long, or too free, to use as one.
uint64_t nameHash(std::string_view text);

// True when name is a plain relative path that stays below whatever folder it is joined to: not
// NULL or empty, at most maxLength bytes, no '/' first, no backslash, no ':' (drive or stream),
// no control character (below 0x20), and no empty, "." or ".." component.
[[nodiscard]] bool isSafeRelativePath(const char* name, size_t maxLength);

// The looser rule of names read from a folder archive: a name cannot leave its folder, but any
// other byte is a file name's own. Not empty, no '/' or '\' first, no ':', no NUL, and no ".."
// component between '/' or '\' separators. Every name isSafeRelativePath accepts passes here.
[[nodiscard]] bool isContainedRelativePath(std::string_view name);

// Called for each file of a walk: relative is the path below the top ("sub/dir/file.ext"), full
// is top + relative, size the file's size (of the file a link points to). Return false to end
// the walk early.
using WalkVisitor =
    std::function<bool(const std::string& relative, const std::string& full, uint64_t size)>;

// Walks the tree below top (which ends with '/', or is empty for the current folder) depth-first
// in directory-listing order, a subfolder's files reported where the listing meets the
// subfolder. Regular files and links to regular files are reported; links to folders are not
// followed, and pipes, devices, sockets and dangling links are skipped. A subfolder that cannot
// be listed is passed over. false when top itself cannot be listed (or the visitor ended the
// walk).
bool walkFolder(const std::string& top, const WalkVisitor& visitor);

// Writes folder-archive records: name length and data length (unsigned 32-bit little-endian),
// the name, the gzip stream. The archive appears at its path only when finish() succeeds; a
// failed or unfinished archive leaves nothing new behind.
class ArchiveRecordWriter {
 public:
  // The archive is created on open(), also when it gets no record.
  [[nodiscard]] bool open(const std::string& path,
                          AtomicFile::Folders folders = AtomicFile::Folders::kMake);
  // Appends one record; a failure is kept and reported by finish(). Records past 4 GiB of name or
  // stream are refused as failures.
  void add(std::string_view name, std::string_view stream);
  // true when every record was written and the archive is in place.
  [[nodiscard]] bool finish();
  // Gives the archive up: nothing new is left behind.
  void abandon() {
    failed_ = true;
    file_.discard();
  }

  bool isOpen() const { return file_.isOpen(); }
  bool failed() const { return failed_; }
  uint64_t size() const { return file_.written(); }

 private:
  AtomicFile file_;
  bool failed_ = false;
};

}  // namespace zp
