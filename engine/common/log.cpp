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

// Prefix and message go out in one write so that lines of several threads never interleave.
// A line of usual length is formatted once, on the stack.
int writeLine(FILE* file, const char* prefix, int prefixLength, const char* format,
              va_list args, bool flush) {
  char line[512];
  const size_t room = sizeof line - size_t(prefixLength);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(line + prefixLength, room, format, args);
  if (length >= 0 && size_t(length) < room) {
    std::memcpy(line, prefix, size_t(prefixLength));
    std::fwrite(line, 1, size_t(prefixLength) + size_t(length), file);
  } else if (length >= 0) {
    std::string longer(size_t(prefixLength) + size_t(length) + 1, '\0');
    std::memcpy(longer.data(), prefix, size_t(prefixLength));
    std::vsnprintf(longer.data() + prefixLength, size_t(length) + 1, format, again);
    std::fwrite(longer.data(), 1, longer.size() - 1, file);
  }
  va_end(again);
  if (length < 0) return 0;
  if (flush) std::fflush(file);
  return length;
}

}  // namespace

int vwriteLog(FILE* file, const char* format, va_list args, bool flush) {
  if (file == nullptr || format == nullptr) return 0;
  char prefix[32];
  int prefixLength = formatPrefix(std::time(nullptr), prefix);
  return writeLine(file, prefix, prefixLength, format, args, flush);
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
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return 0;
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
  if (format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int result = writeLine(file_, prefix_, prefixLength_, format, args, flush);
  va_end(args);
  return result;
}

}  // namespace engine::common

ZP_API int writeLog(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = engine::common::vwriteLog(file, format, args);
  va_end(args);
  return result;
}
