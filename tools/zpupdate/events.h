// The lines of `zpupdate --json`: one JSON object per line on standard output, for programs
// that follow an update. Paths and reasons are UTF-8 as the release gives them; bytes that are
// not UTF-8 come out as U+FFFD instead of breaking the line, so no file name ends the stream.
#pragma once

#include <cstdint>
#include <string>

#include "zephane/update.h"

// Package bytes the update holds: arrived in this run or kept from an interrupted one. Both
// counts only grow, so a reader's progress never goes back, and after a resumed run it still
// reaches the bytes queued.
int64_t bytesInHand(const zp_update_snapshot& snapshot);

// Each returns one line without its end.
std::string planEvent(int64_t files, int64_t bytes);
std::string progressEvent(const zp_update_snapshot& snapshot);
std::string fileEvent(const std::string& path);
std::string retryEvent(const std::string& path, int attempt, const std::string& reason);
// status: "ok", "failed" or "interrupted".
std::string doneEvent(const char* status, int64_t files, int64_t bytesReceived, double seconds);
