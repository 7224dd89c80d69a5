// Usage reports: small form posts over HTTP/1.0 to port 80 of reportHost, no reply expected.
// Every failure is silent; a report that cannot be delivered is lost.
#pragma once

#include <string>

constexpr const char* kReportPath = "/webop/cms/log";
// The whole exchange of one report, name resolution included, ends after this long, so that an
// unreachable report host cannot freeze the window at start-up or at quit.
constexpr int kReportTimeoutMs = 3000;

// "type=" + type + "&mac=" + machineId + "&pidSid=" + pidSid, no percent-encoding.
std::string reportBody(const std::string& type, const std::string& pidSid);
// The whole request as it goes on the wire: header lines ending in CR LF, an empty line, body.
std::string reportRequest(const std::string& host, const std::string& path, const std::string& body);

// Posts body to host at path; sends nothing when host is "127.0.0.1" (reports switched off).
void postForm(const std::string& host, const std::string& path, const std::string& body);
// Builds the report of this type and posts it to reportHost.
void sendUsageReport(const std::string& type, const std::string& pidSid);

// The pending exit report, launcherDir + "pf.txt".
std::string exitReportPath();
// Writes the "ZpExitingPlayLaunch" body to "pf.txt", replacing it.
void storeExitReport(const std::string& pidSid);
// send: posts the content of "pf.txt" (when it opens and is not empty) and deletes it.
// !send: only deletes it.
void flushExitReport(bool send);
