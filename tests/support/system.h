// What tests need of the operating system beyond the standard library, spelled once for both
// systems, so that a test file holds no system header and no #ifdef. Where Windows has no such
// thing (permission bits, symbolic links, named pipes, limits on a process) the helper fails
// there, and a test that needs it skips on Windows first, naming what is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// Ends the running test as skipped on Windows, saying what it needs that Windows lacks.
#define ZP_SKIP_ON_WINDOWS(what)                                      \
  do {                                                                \
    if (kOnWindows) GTEST_SKIP() << "Windows has no " << what;        \
  } while (0)

// POSIX: whether this process runs as root, whom permission bits do not stop. false on Windows.
bool runningAsRoot();

// The process's environment, for the programs it starts too.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);
// Makes tz ("ZPT-14": fourteen hours east of UTC) the process's time zone, and the broken-down
// local time of t in it.
void setTimeZone(const std::string& tz);
std::tm localTimeOf(std::time_t t);

// POSIX only: runs command through /bin/sh; its exit code (-1 when it did not exit, and always
// on Windows) and what it printed on standard output.
struct ShellRun {
  int status = -1;
  std::string out;
};
ShellRun runShell(const std::string& command);

// A function a test defines in place of one that a library the runtime uses exports, to see
// the runtime's calls, passing each on to the real one (nextSymbol). POSIX only: Windows links
// those libraries into zephane.dll, where nothing comes between them, and nextSymbol is NULL.
#ifdef _WIN32
#define ZP_INTERPOSE
#else
#define ZP_INTERPOSE __attribute__((visibility("default")))
#endif
void* nextSymbol(const char* name);

// A device that is no regular file and whose reads never end: /dev/zero; NUL on Windows (whose
// reads end at once).
extern const char kDevicePath[];

// Permission bits (07777) of what path names, following links; 0 when it cannot be read.
unsigned fileMode(const std::string& path);
bool setFileMode(const std::string& path, unsigned mode);

// POSIX only: a fresh folder below parent (no trailing '/'), "" when none can be made.
std::string makeFolderIn(const std::string& parent);
// The file system that holds path (equal numbers: the same one); 0 when it cannot be read.
uint64_t deviceOf(const std::string& path);

// How many names (hard links) the file at path has; 0 when it cannot be read.
uint64_t hardLinkCount(const std::string& path);

// A file's access and modification times, to be put back after the file was written: a change
// that leaves a file's size and time as they were.
struct FileTimes {
  int64_t access = 0, modified = 0;  // in the system's own units
};
bool readFileTimes(const std::string& path, FileTimes* times);
bool writeFileTimes(const std::string& path, const FileTimes& times);

// The MD5 of a file by another implementation than the runtime's, in upper-case hex: md5sum's,
// or the system's own (BCrypt) on Windows. "" when it cannot be had.
std::string independentMd5(const std::string& path);

// Makes path a regular file that this process cannot read while the holder lives: a link to
// /proc/self/mem (whose offset 0 nobody can read, root included) on Linux, a file held open
// without sharing on Windows.
class UnreadableFile {
 public:
  explicit UnreadableFile(const std::string& path);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;
  bool made() const { return made_; }

 private:
  bool made_ = false;
  void* handle_ = nullptr;  // Windows: the handle that shares nothing
};

// POSIX only (false on Windows): a symbolic link at link leading to target, a named pipe.
bool makeSymlink(const std::string& target, const std::string& link);
bool makeFifo(const std::string& path);

// A file of size bytes with nothing written (sparse where the file system allows); false when it
// cannot be made.
bool makeSizedFile(const std::string& path, int64_t size);
// Writes bytes at offset of an existing file, leaving the rest as it is.
bool writeAt(const std::string& path, int64_t offset, const std::string& bytes);
// True when two files hold the same bytes (read a block at a time, for files of any size).
bool sameFileBytes(const std::string& a, const std::string& b);

// POSIX only: from refuseNewThreads to allowNewThreads the system refuses every new thread of
// this process (its default stack is set larger than the address space). false on Windows,
// which has no default stack size to set.
bool refuseNewThreads();
void allowNewThreads();

// POSIX only: runs body in a forked copy of this process and returns the child's id (-1 on
// Windows, or when fork fails); the child ends with body's result as its exit code.
int forkChild(const std::function<int()>& body);
// In such a child: makes the largest file the process may write bytes long (writes past it fail
// instead of raising a signal), or makes folder the root folder and changes into current below
// it. False when not allowed, and on Windows.
bool limitFileSize(int64_t bytes);
bool changeRoot(const std::string& folder, const std::string& current);
