#include "engine/common/log.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/file_system.h"
#include "zephane/config.h"

namespace engine::common {

namespace {

// "YYYY-MM-DD HH:MM:SS " in local time; its length.
int formatPrefix(std::time_t now, char (&prefix)[32]) {
  std::tm local{};
  platformLocalTime(now, &local);
  int length =
      std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return length > 0 && length < int(sizeof prefix) ? length : 0;
}

// Room kept in front of a message for the time prefix, which then goes out in the same write.
constexpr size_t kPrefixRoom = 32;

// Most lines hold only texts and whole numbers (%s, %d): those are written here, several times
// faster than vsnprintf, which takes every other format. -1 when this one is not such a format
// or the room is too small.
int formatPlain(char* out, size_t room, const char* format, va_list args) {
  size_t n = 0;
  auto put = [&](const char* text, size_t length) {
    if (n + length >= room) return false;
    std::memcpy(out + n, text, length);
    n += length;
    return true;
  };
  for (const char* f = format; *f != '\0'; ++f) {
    const char* plain = f;
    while (*f != '\0' && *f != '%') ++f;
    if (!put(plain, size_t(f - plain))) return -1;
    if (*f == '\0') break;
    ++f;
    if (*f == 's') {
      const char* text = va_arg(args, const char*);
      if (text == nullptr || !put(text, std::strlen(text))) return -1;
    } else if (*f == 'd') {
      const int value = va_arg(args, int);
      unsigned magnitude = value < 0 ? 0u - unsigned(value) : unsigned(value);
      char digits[12];
      size_t k = sizeof digits;
      do {
        digits[--k] = char('0' + magnitude % 10);
        magnitude /= 10;
      } while (magnitude != 0);
      if (value < 0) digits[--k] = '-';
      if (!put(digits + k, sizeof digits - k)) return -1;
    } else if (*f == '%') {
      if (!put("%", 1)) return -1;
    } else {
      return -1;
    }
  }
  out[n] = '\0';
  return int(n);
}

// Formats a message into out (room bytes), or into longer when it does not fit; its length, or
// -1 when the format is refused.
int formatMessage(char* out, size_t room, std::string* longer, const char* format, va_list args) {
  va_list plain;
  va_copy(plain, args);
  int length = formatPlain(out, room, format, plain);
  va_end(plain);
  if (length >= 0) return length;
  va_list again;
  va_copy(again, args);
  length = std::vsnprintf(out, room, format, again);
  va_end(again);
  if (length >= 0 && size_t(length) >= room) {
    longer->assign(size_t(length) + 1, '\0');
    std::vsnprintf(longer->data(), size_t(length) + 1, format, args);
    longer->resize(size_t(length));
  }
  return length;
}

// Prefix and message go out in one write so that lines of several threads never interleave.
// message was formatted at kPrefixRoom into its buffer (or into longer).
void writeLine(FILE* file, const char* prefix, int prefixLength, char* message, int length,
               std::string& longer, bool flush) {
  if (longer.empty()) {
    char* start = message - prefixLength;
    std::memcpy(start, prefix, size_t(prefixLength));
    std::fwrite(start, 1, size_t(prefixLength) + size_t(length), file);
  } else {
    longer.insert(0, prefix, size_t(prefixLength));
    std::fwrite(longer.data(), 1, longer.size(), file);
  }
  if (flush) std::fflush(file);
}

}  // namespace

int vwriteLog(FILE* file, const char* format, va_list args, bool flush) {
  if (file == nullptr || format == nullptr) return 0;
  char buffer[512];
  std::string longer;
  int length = formatMessage(buffer + kPrefixRoom, sizeof buffer - kPrefixRoom, &longer, format, args);
  if (length < 0) return 0;
  char prefix[32];
  int prefixLength = formatPrefix(std::time(nullptr), prefix);
  writeLine(file, prefix, prefixLength, buffer + kPrefixRoom, length, longer, flush);
  return length;
}

bool Log::open(const std::string& path, bool append) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr && owned_) std::fclose(file_);
  file_ = platformOpenStream(path, append ? "a" : "w");
  // Lines are written under the log's lock, by every worker: a larger buffer means fewer writes
  // to the system while others wait for it.
  if (file_ != nullptr) std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  owned_ = true;
  return file_ != nullptr;
}

void Log::attach(FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr && owned_) std::fclose(file_);
  file_ = stream;
  owned_ = false;
}

void Log::close(const char* lastMessage) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  if (lastMessage != nullptr) writeLog(file_, "%s", lastMessage);
  if (owned_) std::fclose(file_);
  file_ = nullptr;
}

void Log::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fflush(file_);
}

bool Log::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

int Log::line(const char* format, ...) {
  if (format == nullptr) return 0;
  // Formatted before the lock is taken: every worker writes here, several lines a file, and
  // none should wait while another formats.
  char buffer[512];
  std::string longer;
  va_list args;
  va_start(args, format);
  const int length =
      formatMessage(buffer + kPrefixRoom, sizeof buffer - kPrefixRoom, &longer, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr || length < 0) return 0;
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  // Standard error is the user's: it is never kept waiting.
  const bool flush = !owned_ || now - flushedAt_ >= 1000;
  if (flush) flushedAt_ = now;
  const std::time_t second = std::time(nullptr);
  if (second != prefixSecond_) {
    prefixSecond_ = second;
    prefixLength_ = formatPrefix(second, prefix_);
  }
  writeLine(file_, prefix_, prefixLength_, buffer + kPrefixRoom, length, longer, flush);
  return length;
}

}  // namespace engine::common

ZP_API int writeLog(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = engine::common::vwriteLog(file, format, args);
  va_end(args);
  return result;
}
