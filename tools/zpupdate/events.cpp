#include "tools/zpupdate/events.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

// Ordered: the event name leads every line, where a reader looking at a log expects it.
using Json = nlohmann::ordered_json;

std::string line(const Json& event) {
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

int64_t bytesInHand(const zp_update_snapshot& snapshot) {
  return snapshot.bytes_received + snapshot.bytes_resumed;
}

std::string planEvent(int64_t files, int64_t bytes) {
  return line({{"event", "plan"}, {"files", files}, {"bytes", bytes}});
}

std::string progressEvent(const zp_update_snapshot& snapshot) {
  return line({{"event", "progress"},
               {"files_done", snapshot.files_done},
               {"files_total", snapshot.files_queued},
               {"bytes_received", bytesInHand(snapshot)},
               {"bytes_total", snapshot.bytes_queued},
               {"bytes_per_second", std::llround(snapshot.bytes_per_second)}});
}

std::string fileEvent(const std::string& path) { return line({{"event", "file"}, {"path", path}}); }

std::string retryEvent(const std::string& path, int attempt, const std::string& reason) {
  return line({{"event", "retry"}, {"path", path}, {"attempt", attempt}, {"reason", reason}});
}

std::string doneEvent(const char* status, int64_t files, int64_t bytesReceived, double seconds) {
  // Milliseconds are all a reader can use; the shortest form of the rounded figure prints.
  return line({{"event", "done"},
               {"status", status},
               {"files", files},
               {"bytes_received", bytesReceived},
               {"seconds", std::round(seconds * 1000.0) / 1000.0}});
}
