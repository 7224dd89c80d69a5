/*
 * Implements the tests' system helpers once over Win32 and once over POSIX, with three file
 * helpers at the end built on the standard library for both. What the Windows half lacks is a stub
 * whose result reads as failure. Most helpers work on one path and keep nothing between calls.
 * Others change the whole process: its environment, time zone, default thread stack, file size
 * limit or root folder. refuseNewThreads and allowNewThreads share saved attributes and have to be
 * called as a pair, and the last two of those changes are meant for a child made by forkChild.
 */
#include "tests/support/system.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/tempdir.h"

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
  return nativePath(text).wstring();
}

}  // namespace

bool runningAsRoot() { return false; }

void setEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  _wputenv_s(widen(name).c_str(), widen(value).c_str());  // the C library keeps its own copy
}

void unsetEnvironment(const std::string& name) {
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  // The C library removes a variable when it is given an empty value.
  _wputenv_s(widen(name).c_str(), L"");
}

unsigned fileMode(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::status(nativePath(path), ec);
  return ec ? 0 : static_cast<unsigned>(status.permissions()) & 07777;
}

bool setFileMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  fs::permissions(nativePath(path), static_cast<fs::perms>(mode), ec);
  return !ec;
}

void setTimeZone(const std::string& tz) {
  // TZ has to be in the C library's environment before _tzset reads it.
  setEnvironment("TZ", tz);
  _tzset();
}

std::tm localTimeOf(std::time_t t) {
  std::tm parts{};
  localtime_s(&parts, &t);
  return parts;
}

ShellRun runShell(const std::string&) { return {}; }
void* nextSymbol(const char*) { return nullptr; }
const char kDevicePath[] = "NUL";

bool refuseNewThreads() { return false; }
void allowNewThreads() {}

namespace {

// Backup semantics let CreateFileW open folders as well as files, and sharing everything avoids a
// clash with handles that already read, write or delete the file. The caller closes the handle.
HANDLE openForAttributes(const std::string& path, DWORD access) {
  return CreateFileW(widen(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Joins the two 32-bit halves into one count of 100 ns units, and fileTime splits it again: high 1
// and low 5 make 4294967301. Widening before the shift keeps the high half from being lost.
int64_t ticks(const FILETIME& time) {
  return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

FILETIME fileTime(int64_t ticks) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return time;
}

}  // namespace

std::string makeFolderIn(const std::string&) { return ""; }

uint64_t deviceOf(const std::string& path) {
  HANDLE file = openForAttributes(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return ok ? info.dwVolumeSerialNumber : 0;
}

uint64_t hardLinkCount(const std::string& path) {
  HANDLE file = openForAttributes(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  return ok ? info.nNumberOfLinks : 0;
}

bool readFileTimes(const std::string& path, FileTimes* times) {
  HANDLE file = openForAttributes(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME access, modified;
  const bool ok = GetFileTime(file, nullptr, &access, &modified);
  CloseHandle(file);
  times->access = ticks(access);
  times->modified = ticks(modified);
  return ok;
}

bool writeFileTimes(const std::string& path, const FileTimes& times) {
  HANDLE file = openForAttributes(path, FILE_WRITE_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME access = fileTime(times.access), modified = fileTime(times.modified);
  // The null leaves the creation time as it is.
  const bool ok = SetFileTime(file, nullptr, &access, &modified);
  CloseHandle(file);
  return ok;
}

std::string independentMd5(const std::string& path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  if (!in) return "";
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) return "";
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string out;
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    std::string block(1 << 16, '\0');
    bool ok = true;
    // The last read comes up short and ends the loop, but its bytes are still hashed through
    // gcount: 70000 bytes go in as 65536 and 4464. An empty file hashes zero bytes once and still
    // gets a digest.
    while (ok && in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(block.data()),
                          static_cast<ULONG>(in.gcount()), 0) == 0;
    }
    unsigned char digest[16];
    if (ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0) {
      static const char kHex[] = "0123456789ABCDEF";
      for (unsigned char byte : digest) {
        // High half first: the byte 0xAF gives index 10, then 15, so "AF".
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return out;
}

UnreadableFile::UnreadableFile(const std::string& path) {
  if (!writeTextFile(path, "held")) return;
  // Share mode 0 makes later opens for reading fail, in this process too, until the destructor
  // closes the handle. The file itself stays behind.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  handle_ = file;
  made_ = true;
}

UnreadableFile::~UnreadableFile() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

bool makeSymlink(const std::string&, const std::string&) { return false; }
bool makeFifo(const std::string&) { return false; }
int forkChild(const std::function<int()>&) { return -1; }
bool limitFileSize(int64_t) { return false; }
bool changeRoot(const std::string&, const std::string&) { return false; }

#else

bool runningAsRoot() { return ::geteuid() == 0; }

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

void setTimeZone(const std::string& tz) {
  setEnvironment("TZ", tz);
  ::tzset();
}

std::tm localTimeOf(std::time_t t) {
  std::tm parts{};
  ::localtime_r(&t, &parts);
  return parts;
}

ShellRun runShell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// RTLD_NEXT searches the libraries loaded after the object this call is in, so a test's own
// function of that name is passed over and the real one found.
void* nextSymbol(const char* name) { return ::dlsym(RTLD_NEXT, name); }

const char kDevicePath[] = "/dev/zero";

unsigned fileMode(const std::string& path) {
  struct stat st {};
  // The mask drops the file type: 0100644 becomes 0644.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool setFileMode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

bool makeSymlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

std::string makeFolderIn(const std::string& parent) {
  // mkdtemp writes the name it chose over the six X in place, so pattern holds the finished path
  // afterwards.
  std::string pattern = parent + "/zptest-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : "";
}

uint64_t deviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

uint64_t hardLinkCount(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

bool readFileTimes(const std::string& path, FileTimes* times) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds become one count of nanoseconds, which writeFileTimes divides again:
  // 2.5 s is 2500000000, then 2 and 500000000.
  times->access = st.st_atim.tv_sec * 1000000000LL + st.st_atim.tv_nsec;
  times->modified = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

bool writeFileTimes(const std::string& path, const FileTimes& times) {
  const timespec both[2] = {{times.access / 1000000000LL, times.access % 1000000000LL},
                            {times.modified / 1000000000LL, times.modified % 1000000000LL}};
  // Flag 0 follows symbolic links, as stat does in readFileTimes, so both work on the same file.
  return ::utimensat(AT_FDCWD, path.c_str(), both, 0) == 0;
}

std::string independentMd5(const std::string& path) {
  std::string quoted = "'";
  // Within single quotes the shell takes everything literally but the quote itself, which is
  // closed, escaped and reopened: a'b becomes 'a'\''b'. The final quote is added with the command.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  ShellRun run = runShell("md5sum " + quoted + "' 2>/dev/null");
  if (run.status != 0 || run.out.size() < 32) return "";
  std::string out = run.out.substr(0, 32);
  // md5sum prints lower-case hex; the Windows half builds upper case.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

UnreadableFile::UnreadableFile(const std::string& path) {
  std::error_code ec;
  // /proc/self means whichever process opens the link, so a child meets its own memory there. If
  // path already exists the link is not made and made() is false.
  fs::create_symlink("/proc/self/mem", path, ec);
  made_ = !ec;
}

UnreadableFile::~UnreadableFile() = default;

namespace {
// Holds a value only between a refuseNewThreads that returned true and the allowNewThreads that
// follows.
pthread_attr_t gSavedDefault;
}  // namespace

bool refuseNewThreads() {
  if (pthread_getattr_default_np(&gSavedDefault) != 0) return false;
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // 2^52 bytes are 4 PiB, more than can be mapped, so pthread_create fails when it reserves the
  // stack. Threads created with a stack size of their own do not use this default.
  pthread_attr_setstacksize(&huge, static_cast<size_t>(1) << 52);
  const bool set = pthread_setattr_default_np(&huge) == 0;
  pthread_attr_destroy(&huge);
  // The saved attributes are released here on failure, so allowNewThreads must not be called after
  // a false result.
  if (!set) pthread_attr_destroy(&gSavedDefault);
  return set;
}

void allowNewThreads() {
  pthread_setattr_default_np(&gSavedDefault);
  pthread_attr_destroy(&gSavedDefault);
}

int forkChild(const std::function<int()>& body) {
  pid_t child = ::fork();
  // _exit skips exit handlers, static destructors and the flushing of stdio buffers, so the child
  // does not print the parent's pending output a second time. The parent sees just the low 8 bits
  // of the result: 256 arrives as 0.
  if (child == 0) ::_exit(body());
  return child;
}

bool limitFileSize(int64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  // Lowers the hard limit along with the soft one, so an unprivileged process cannot raise it
  // again. With SIGXFSZ ignored, a write past the limit fails with EFBIG.
  struct rlimit limit {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

bool changeRoot(const std::string& folder, const std::string& current) {
  // chroot does not move the working folder, so chdir has to follow, and current is looked up
  // inside the new root. If chdir fails the root has already changed.
  return ::chroot(folder.c_str()) == 0 && ::chdir(current.c_str()) == 0;
}

#endif

bool makeSizedFile(const std::string& path, int64_t size) {
  {
    // The inner scope closes the stream first, so resize_file grows an empty file and old contents
    // read as zeros.
    std::ofstream out(nativePath(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
  }
  std::error_code ec;
  fs::resize_file(nativePath(path), static_cast<std::uintmax_t>(size), ec);
  return !ec;
}

bool writeAt(const std::string& path, int64_t offset, const std::string& bytes) {
  // Opening for both reading and writing keeps the contents and fails when the file is missing. A
  // failed open or seek turns the later steps into no-ops, and the flush brings out errors of
  // buffered writes, so the last line reports them all.
  std::fstream file(nativePath(path), std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

bool sameFileBytes(const std::string& a, const std::string& b) {
  std::ifstream left(nativePath(a), std::ios::binary), right(nativePath(b), std::ios::binary);
  if (!left || !right) return false;
  std::string x(1 << 20, '\0'), y(1 << 20, '\0');
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    // Comparing counts finds a difference in length: files of 1 MiB and 1 MiB + 1 agree in the
    // first round, then read 0 and 1 bytes. Only the bytes just read are compared, as the rest of
    // a block is left from before.
    if (left.gcount() != right.gcount() ||
        !std::equal(x.begin(), x.begin() + left.gcount(), y.begin()))
      return false;
  }
  // Both have to stop at their end; a read error also ends the loop but does not count as equal.
  return left.eof() && right.eof();
}
