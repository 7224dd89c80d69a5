// Messages that name the cause of a failed update, from what the engine recorded of it
// (updateLastFailure): the URL with the HTTP status or the network error, the host that could not
// be resolved, the file that could not be written with the system's reason.
#pragma once

#include <cstdint>
#include <string>

#include "zephane/update.h"

// "<what> <url>: <cause>", the URL taken from failure, else fallbackUrl.
std::string describeFetch(const std::string& what, const zp_update_failure& failure,
                          const std::string& fallbackUrl);

// "cannot write <path>: <reason>", the path taken from failure, else root. A full disk names
// root instead and, when stillNeeded (package bytes not yet installed) is above 0, about how
// much more the update needs.
std::string describeWrite(const zp_update_failure& failure, const std::string& root,
                          int64_t stillNeeded = 0);

// A package that failed the engine's bound of attempts in a row: its URL with the cause, then
// the reason of its last attempt (lastReason, "" when none was told) for its file.
std::string describeDownloads(const zp_update_failure& failure, const std::string& file,
                              int attempt, const std::string& lastReason);

// The lock file in failure names what holds the installation folder root.
std::string describeBusy(const zp_update_failure& failure, const std::string& root);

// ": <reason>" when failure holds a system error, else "".
std::string describeSystemError(const zp_update_failure& failure);

// The host of an URL as written ("example.org" of "https://example.org:8443/a"); "" when none.
std::string urlHost(const std::string& url);
