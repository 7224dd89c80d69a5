/*
 * Shows the progress of a file job on a stream, as one line redrawn in place on a terminal or as
 * separate lines elsewhere. Updates store the latest figures and ask for a drawing, which is
 * skipped when the last one is too recent. Notes and the final state force a drawing past that
 * limit. Once finished, nothing more is drawn, and the destructor finishes a display still open.
 */
#include "tools/common/progress.h"

#include <algorithm>

#include "platform/file_system.h"

namespace {

using Clock = std::chrono::steady_clock;

int terminalWidth(std::FILE* out) {
  // A width of 20 or less, as when none is known, counts as 80, which also keeps width - 1
  // positive in draw().
  const int columns = platformTerminalColumns(out);
  return columns > 20 ? columns : 80;
}

}  // namespace

Progress::Progress(std::string label, std::FILE* out)
    : label_(std::move(label)),
      out_(out),
      terminal_(platformIsTerminal(out)),
      start_(Clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::setTotals(int64_t files, int64_t bytes) {
  totalFiles_ = files;
  totalBytes_ = bytes;
}

void Progress::update(int64_t filesDone, int64_t bytesDone, const char* current,
                      double bytesPerSecond) {
  files_ = filesDone;
  bytes_ = bytesDone;
  rate_ = bytesPerSecond;
  current_ = current ? current : "";
  draw(false);
}

void Progress::note(const std::string& line) {
  if (out_ == nullptr) return;
  // Wipes the status line so that the note takes its row; the forced draw below puts the status
  // back underneath.
  if (terminal_ && drawn_) std::fputs("\r\033[K", out_);
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  if (terminal_ && drawn_ && !finished_) draw(true);
}

void Progress::finish() {
  if (finished_ || out_ == nullptr) return;
  current_.clear();
  // Must come before finished_ is set, since draw() does nothing afterwards.
  draw(true);
  if (terminal_) std::fputc('\n', out_);
  std::fflush(out_);
  finished_ = true;
}

std::string Progress::formatBytes(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at TiB, so larger amounts just grow in number: 1536 gives "1.5 KiB", 1023 stays "1023
  // B".
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string Progress::statusText() const {
  double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  // A negative rate from the caller means the average since construction, held at 0 for the first
  // 0.05 seconds to avoid dividing by almost nothing.
  double rate = rate_ >= 0.0 ? rate_ : seconds > 0.05 ? static_cast<double>(bytes_) / seconds : 0.0;
  char text[256];
  if (totalFiles_ > 0) {
    std::snprintf(text, sizeof text, "%s: %lld/%lld files, %s", label_.c_str(),
                  static_cast<long long>(files_), static_cast<long long>(totalFiles_),
                  formatBytes(static_cast<double>(bytes_)).c_str());
  } else {
    std::snprintf(text, sizeof text, "%s: %lld files, %s", label_.c_str(),
                  static_cast<long long>(files_),
                  formatBytes(static_cast<double>(bytes_)).c_str());
  }
  std::string result = text;
  if (totalBytes_ > 0) result += " of " + formatBytes(static_cast<double>(totalBytes_));
  result += ", " + formatBytes(rate) + "/s";
  return result;
}

void Progress::draw(bool force) {
  if (out_ == nullptr || finished_) return;
  Clock::time_point now = Clock::now();
  auto interval = terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000);
  // The first drawing is never held back, because drawn_ is still false.
  if (!force && drawn_ && now - lastDraw_ < interval) return;
  lastDraw_ = now;
  drawn_ = true;
  std::string status = statusText();
  if (!terminal_) {
    std::fprintf(out_, "%s\n", status.c_str());
    std::fflush(out_);
    return;
  }
  int width = terminalWidth(out_);
  std::string line;
  double fraction = -1.0;
  if (totalBytes_ > 0) {
    fraction = static_cast<double>(bytes_) / static_cast<double>(totalBytes_);
  } else if (totalFiles_ > 0) {
    fraction = static_cast<double>(files_) / static_cast<double>(totalFiles_);
  }
  if (fraction >= 0.0) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int barWidth = 24;
    // Adding 0.5 rounds to the nearest cell: a fraction of 0.3 gives 7.2, so 7 of 24 are filled.
    int filled = static_cast<int>(fraction * barWidth + 0.5);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100.0 + 0.5));
    // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string(...) for an overlapping copy.
    line.assign(1, '[');
    line.append(static_cast<size_t>(filled), '#').append(static_cast<size_t>(barWidth - filled), '.');
    line.append("] ").append(percent);
  }
  line += status;
  if (!current_.empty()) line += "  " + current_;
  // A line that wrapped could not be redrawn, since the carriage return only reaches the start of
  // the last row.
  if (static_cast<int>(line.size()) > width - 1) line.resize(width - 1);
  std::fprintf(out_, "\r\033[K%s", line.c_str());
  std::fflush(out_);
}
