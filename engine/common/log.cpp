#include "engine/common/log.h"

#include <chrono>
#include <ctime>
#include <string>

#include "platform/file_system.h"
#include "zephane/config.h"

namespace engine::common {

int vwriteLog(FILE* file, const char* format, va_list args, bool flush) {
  if (file == nullptr || format == nullptr) return 0;
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return 0;

  std::time_t now = std::time(nullptr);
  std::tm local{};
  platformLocalTime(now, &local);
  char prefix[64];
  int prefixLength =
      std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (prefixLength < 0) prefixLength = 0;

  // Prefix and message go out in one write so that lines of several threads never interleave.
  std::string line(static_cast<size_t>(prefixLength) + static_cast<size_t>(length) + 1, '\0');
  line.replace(0, static_cast<size_t>(prefixLength), prefix, static_cast<size_t>(prefixLength));
  std::vsnprintf(line.data() + prefixLength, static_cast<size_t>(length) + 1, format, args);
  line.resize(line.size() - 1);
  std::fwrite(line.data(), 1, line.size(), file);
  if (flush) std::fflush(file);
  return length;
}

bool Log::open(const std::string& path, bool append) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr && owned_) std::fclose(file_);
  file_ = platformOpenStream(path, append ? "a" : "w");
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
  va_list args;
  va_start(args, format);
  int result = vwriteLog(file_, format, args, flush);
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
