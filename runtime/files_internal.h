// Descriptor-level helpers shared by the file functions and the file digest.
#pragma once

namespace zp {

// Owns one file descriptor; closes it on every early return.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release();
  // Closes now; false when the system reports that written data may be lost.
  [[nodiscard]] bool close();

 private:
  int fd_;
};

// Opens a regular file for reading; -1 for a missing file, a folder or anything that is not a
// regular file. *size receives the file's size at opening.
[[nodiscard]] int openForReading(const char* path, long long* size);
// Reads until count bytes arrived or the file ended; returns the count read.
long long readFull(int fd, void* buffer, long long count);
// Writes count bytes unless the system refuses; returns the count written.
long long writeFull(int fd, const void* buffer, long long count);

}  // namespace zp
