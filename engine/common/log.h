// The engine's log files: one line per message, each prefixed with the local time and written
// with one write, so lines of several threads never interleave. The exported writeLog is in
// zephane/config.h.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace engine::common {

// writeLog with a va_list; the line is flushed unless flush is false.
int vwriteLog(FILE* file, const char* format, va_list args, bool flush = true);

// A log one run owns. Opening, writing and closing are serialized, so a worker thread never
// writes into a file the run's own thread is closing. Messages written while no log is open are
// dropped. Lines are flushed at most about a second after they were written, and at close or
// flush(): an update writes several lines per file, and flushing each one cost more than the
// rest of the main loop's work on a file.
class Log {
 public:
  Log() = default;
  ~Log() { close(nullptr); }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Creates (truncates) the file at path, or appends to it; false when it cannot be opened.
  bool open(const std::string& path, bool append = false);
  // Writes into a stream the log does not own (standard error, say) until closed.
  void attach(FILE* stream);
  // Writes lastMessage (may be NULL) and closes.
  void close(const char* lastMessage);
  bool isOpen() const;
  // Writes out what is buffered (before a stop, say).
  void flush();
  // Returns what writeLog returns; 0 when no log is open.
  int line(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  mutable std::mutex mutex_;
  FILE* file_ = nullptr;
  bool owned_ = false;
  long long flushedAt_ = 0;  // steady milliseconds
  // The time prefix of the second it was made for: lines come many to a second.
  long long prefixSecond_ = -1;
  char prefix_[32] = "";
  int prefixLength_ = 0;
};

}  // namespace engine::common
