/*
 * Writes timestamped lines, either to a file the caller passes or to the one engine log. The
 * engine log's functions take logMutex before they touch engineLog, while writeLog and vwriteLog
 * take no lock. That is why closeEngineLog can write its last message with the mutex held; calling
 * logLine there would deadlock.
 */
#include <ctime>
#include <mutex>
#include <string>

#include "engine/config.h"

namespace {

// Serializes the engine log's opening, writing and closing: download threads write while the
// main loop may be closing the file.
std::mutex logMutex;
FILE* engineLog = nullptr;

}  // namespace

int vwriteLog(FILE* file, const char* format, va_list args) {
  if (file == nullptr || format == nullptr) return 0;
  // The arguments are read twice, to measure and to format, and a va_list cannot be reused after
  // vsnprintf has consumed it.
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return 0;

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[64];
  int prefixLength = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d ",
                                   local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour, local.tm_min, local.tm_sec);
  if (prefixLength < 0) prefixLength = 0;

  // Prefix and message go out in one write so that lines of several threads never interleave.
  std::string line(static_cast<size_t>(prefixLength) + static_cast<size_t>(length) + 1, '\0');
  // A 20-character prefix and the message "ok\n" need 24 bytes: vsnprintf puts its terminator at
  // index 23, and the resize cuts it off again.
  line.replace(0, static_cast<size_t>(prefixLength), prefix, static_cast<size_t>(prefixLength));
  std::vsnprintf(line.data() + prefixLength, static_cast<size_t>(length) + 1, format, args);
  line.resize(line.size() - 1);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
  // Counts the message without its prefix. No newline is added, so the format must bring its own.
  return length;
}

ZP_API int writeLog(FILE* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vwriteLog(file, format, args);
  va_end(args);
  return result;
}

bool openEngineLog(const char* path) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (engineLog != nullptr) std::fclose(engineLog);
  engineLog = path != nullptr ? std::fopen(path, "w") : nullptr;
  return engineLog != nullptr;
}

void closeEngineLog(const char* lastMessage) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (engineLog == nullptr) return;
  // Passed through "%s" so that a percent sign in the message is not taken for a conversion.
  if (lastMessage != nullptr) writeLog(engineLog, "%s", lastMessage);
  std::fclose(engineLog);
  engineLog = nullptr;
}

bool engineLogOpen() {
  std::lock_guard<std::mutex> lock(logMutex);
  return engineLog != nullptr;
}

int logLine(const char* format, ...) {
  std::lock_guard<std::mutex> lock(logMutex);
  if (engineLog == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int result = vwriteLog(engineLog, format, args);
  va_end(args);
  return result;
}
