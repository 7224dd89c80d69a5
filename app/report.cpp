/*
 * Builds a form body, wraps it in a handwritten HTTP request and passes that to the platform
 * layer. The exit report takes a detour through a file: storeExitReport writes its body, and a
 * later flushExitReport posts or just drops it. The globals machineId, reportHost and launcherDir
 * are read at each call, so they must be set first.
 */
#include "app/report.h"

#include <cstdio>
#include <memory>

#include "app/app_state.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed open never reaches fclose.
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

constexpr uint16_t kReportPort = 80;

}  // namespace

std::string reportBody(const std::string& type, const std::string& pidSid) {
  return "type=" + type + "&mac=" + machineId + "&pidSid=" + pidSid;
}

std::string reportRequest(const std::string& host, const std::string& path, const std::string& body) {
  // Content-Length counts bytes of the body alone: "type=a" gives 6.
  return "POST " + path + " HTTP/1.0\r\n" +
         "Host: " + host + "\r\n" +
         "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) Gecko/20100401 "
         "Firefox/3.6.3\r\n"
         "Content-Type:application/x-www-form-urlencoded\r\n"
         "Content-Length:" + std::to_string(body.size()) + "\r\n" +
         "Connection:close\r\n"
         "\r\n" + body;
}

void postForm(const std::string& host, const std::string& path, const std::string& body) {
  if (host == "127.0.0.1") return;  // reporting switched off
  platformSendRequest(host, kReportPort, reportRequest(host, path, body), kReportTimeoutMs);
}

void sendUsageReport(const std::string& type, const std::string& pidSid) {
  postForm(reportHost, kReportPath, reportBody(type, pidSid));
}

std::string exitReportPath() { return launcherDir + "pf.txt"; }

void storeExitReport(const std::string& pidSid) {
  // machineId is fixed into the text here; flushExitReport sends the stored bytes unchanged.
  const std::string body = reportBody("ZpExitingPlayLaunch", pidSid);
  File f(platformOpenStream(exitReportPath(), "wb"));
  if (!f) return;
  fwrite(body.data(), 1, body.size(), f.get());
}

void flushExitReport(bool send) {
  const std::string path = exitReportPath();
  if (send) {
    std::string body;
    {
      // The inner block closes the file before platformRemove, as Windows normally refuses to
      // delete an open one.
      File f(platformOpenStream(path, "rb"));
      if (!f) return;
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, f.get())) > 0) body.append(buffer, n);
    }
    if (!body.empty()) postForm(reportHost, kReportPath, body);
  }
  platformRemove(path);
}
