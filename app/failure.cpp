/*
 * Sorts the engine's failure facts into the launcher's few groups and turns each group into a log
 * name and a window text. The enum's numbers are the row numbers of the text table, so both must
 * change together. Callers take the group and the detail line from the same failure record, then
 * pass the finished message to the log, whose lines are serialised by one mutex.
 */
#include "app/failure.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "app/app_state.h"
#include "platform/file_system.h"
#include "zephane/config.h"

namespace {

struct ReasonTexts {
  const char* name;
  const char* chinese;
  const char* english;
};

// Indexed by FailureReason.
const ReasonTexts kReasons[] = {
    {"none", "", ""},
    {"configuration", "启动器配置文件 Resources/cfg.xml 缺失或有误",
     "Launcher configuration Resources/cfg.xml is missing or wrong"},
    {"connection", "无法连接更新服务器，请检查网络后重试",
     "Cannot reach the update server; check the network and retry"},
    {"server-data", "更新服务器的数据有误，请稍后重试",
     "The update server sent unusable update data; retry later"},
    {"not-writable", "无法写入安装目录：磁盘已满或没有权限",
     "Cannot write the installation folder: disk full or no permission"},
    {"downloads", "文件多次下载失败，请稍后重试", "Downloads keep failing; retry later"},
    {"busy", "另一个更新正在使用安装目录，请稍后重试",
     "Another update is using the installation folder; retry later"},
    {"untrusted", "更新内容未通过发布者签名校验，已拒绝安装",
     "The update is not the one its publisher signed and was refused"},
};

// Reasons travel as plain integers and are cast back, so the index is checked first: 7 gives the
// "untrusted" row, while 8 or -1 falls back to row 0 with its empty texts.
const ReasonTexts& textsOf(FailureReason reason) {
  const int index = static_cast<int>(reason);
  return index > 0 && index < static_cast<int>(std::size(kReasons)) ? kReasons[index] : kReasons[0];
}

// Log lines of several threads must not interleave, and the log is opened once per line so that
// nothing is held open while the process ends.
std::mutex logMutex;

}  // namespace

// Goes from the strongest evidence to the weakest: system error, then recorded kind, then plan
// status. A manifest failure with http_status 404 becomes ServerDataFailure, with 0
// ConnectionFailure, and with a system error set WriteFailure in both cases.
FailureReason failureReasonOf(int planStatus, const zp_update_failure& failure) {
  if (failure.system_error != 0) return WriteFailure;
  switch (failure.kind) {
    case ZP_FAIL_MANIFEST:
      // A server that answers with an error status is there, but has no usable manifest.
      return failure.http_status >= 400 ? ServerDataFailure : ConnectionFailure;
    case ZP_FAIL_BAD_MANIFEST:
    case ZP_FAIL_RELEASE_DB: return ServerDataFailure;
    case ZP_FAIL_STATE_DB:
    case ZP_FAIL_NOT_WRITABLE: return WriteFailure;
    case ZP_FAIL_DOWNLOADS: return DownloadFailure;
    case ZP_FAIL_BUSY: return BusyFailure;
    case ZP_FAIL_UNTRUSTED: return UntrustedFailure;
    default: break;
  }
  // Reached only when the kind settled nothing; the plan status carries no HTTP status, so a
  // missing manifest counts here as a connection failure.
  switch (planStatus) {
    case ZP_PLAN_NO_MANIFEST: return ConnectionFailure;
    case ZP_PLAN_BAD_MANIFEST:
    case ZP_PLAN_NO_RELEASE_DB: return ServerDataFailure;
    case ZP_PLAN_NO_STATE_DB:
    case ZP_PLAN_NOT_WRITABLE: return WriteFailure;
    case ZP_PLAN_BUSY: return BusyFailure;
    case ZP_PLAN_UNTRUSTED: return UntrustedFailure;
    default: return DownloadFailure;  // the main loop failed without saying why
  }
}

const char* failureReasonName(FailureReason reason) { return textsOf(reason).name; }

std::string failureReasonText(FailureReason reason, bool english) {
  return english ? textsOf(reason).english : textsOf(reason).chinese;
}

std::string failureDetail(const zp_update_failure& failure) {
  std::string detail;
  // Puts a blank before every fact but the first, so skipped facts leave no gaps.
  auto add = [&detail](const std::string& fact) {
    if (!detail.empty()) detail += ' ';
    detail += fact;
  };
  // The engine's texts are fixed arrays: never read past them, whatever they hold.
  const std::string url(failure.url, strnlen(failure.url, sizeof failure.url));
  const std::string path(failure.path, strnlen(failure.path, sizeof failure.path));
  if (!url.empty()) add("url=" + url);
  if (!path.empty()) add("path=" + path);
  if (failure.transfer_code != 0) add("transfer=" + std::to_string(failure.transfer_code));
  if (failure.http_status != 0) add("http=" + std::to_string(failure.http_status));
  if (failure.system_error != 0) add(std::string("error=") + strerror(failure.system_error));
  // The refusal text comes from a separate engine call, not from the record, so it is asked for
  // only when this failure is a refusal.
  if (failure.kind == ZP_FAIL_UNTRUSTED) add(std::string("refused=") + updateRefusal());
  return detail;
}

std::string launcherLogPath() { return launcherDir + "ZephaneLauncher.log"; }

// Standard error is written and flushed first, so the message gets out even when the log cannot be
// opened. The message is passed as an argument, not as the format, so a percent sign in a URL
// stays plain text.
void logLauncherLine(const std::string& message) {
  std::lock_guard<std::mutex> lock(logMutex);
  fprintf(stderr, "ZephaneLauncher: %s\n", message.c_str());
  fflush(stderr);
  FILE* log = platformOpenStream(launcherLogPath(), "a");
  if (!log) return;
  writeLog(log, "%s\n", message.c_str());
  fclose(log);
}
