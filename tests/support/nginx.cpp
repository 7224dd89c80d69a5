#include "tests/support/nginx.h"

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sockets.h"
#include "tests/support/wine.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const char kNginx[] = "/usr/sbin/nginx";

// A port the kernel just handed out; nginx binds it right after, and start() retries on the rare
// race with another process.
int freePort() {
  int fd = testnet::tcpSocket();
  if (fd < 0) return -1;
  sockaddr_in address = testnet::loopbackAddress(0);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    port = testnet::localPort(fd);
  testnet::closeSocket(fd);
  return port;
}

// Whether nginx runs as root, which hands its temporary folders to "nobody" unless told the user
// is root. Under Wine the user's name is the Linux user's.
bool runsAsRoot() {
#ifdef _WIN32
  wchar_t name[256] = {};
  DWORD length = 256;
  return GetUserNameW(name, &length) && std::wstring(name) == L"root";
#else
  return geteuid() == 0;
#endif
}

}  // namespace

NginxServer::NginxServer(std::string root, NginxOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url() const {
  return (options_.tlsCertificate.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
         std::to_string(port_) + "/";
}

std::string NginxServer::accessLog() const { return readTextFile(work_ / "access.log"); }

std::string NginxServer::errorLog() const {
  return readTextFile(work_ / "error.log") + readTextFile(work_ / "stderr.txt");
}

bool NginxServer::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (startOnce()) return true;
    stop();
  }
  return false;
}

bool NginxServer::startOnce() {
  port_ = freePort();
  if (port_ <= 0) return false;
  // nginx reads every path of its own as a Unix path.
  const std::string w = unixPathOf(work_.path());
  if (w.empty()) return false;
  std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::string text;
  if (runsAsRoot()) text += "user root;\n";
  text += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  text += "pid " + w + "nginx.pid;\nerror_log " + w + "error.log info;\n";
  text += "events { worker_connections 128; }\nhttp {\n";
  text += "  access_log " + w + "access.log;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    text += std::string("  ") + kind + "_temp_path " + w + kind + ";\n";
  text += "  default_type application/octet-stream;\n  sendfile on;\n";
  text += "  server {\n";
  if (options_.tlsCertificate.empty()) {
    text += "    listen " + listen + ";\n";
  } else {
    text += "    listen " + listen + " ssl;\n";
    text += "    ssl_certificate " + unixPathOf(options_.tlsCertificate) + ";\n";
    text += "    ssl_certificate_key " + unixPathOf(options_.tlsKey) + ";\n";
  }
  text += "    server_name localhost;\n    root " + unixPathOf(root_) + ";\n";
  if (options_.limitRate > 0) text += "    limit_rate " + std::to_string(options_.limitRate) + ";\n";
  text += options_.extraConfig + "\n";
  text += "    location / { }\n  }\n}\n";
  if (!writeTextFile(work_ / "nginx.conf", text)) return false;
  std::string config = w + "nginx.conf";
  std::string errorLogPath = w + "error.log";

#ifdef _WIN32
  // Wine starts a Linux program given by its path on drive Z:.
  pid_ = startProgram({hostPathOf(kNginx), "-p", w, "-c", config, "-e", errorLogPath}, "", "",
                      work_ / "stderr.txt");
  if (pid_ < 0) return false;  // else 0: Wine gives no id of a Linux program
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (acceptsConnections()) return true;
    // It ended at once, most likely because the port was taken meanwhile.
    if (readTextFile(work_ / "error.log").find("[emerg]") != std::string::npos) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
#else
  // Everything the child needs is prepared before fork: after it only system calls are safe.
  std::string stderrPath = work_ / "stderr.txt";
  std::vector<const char*> argv = {kNginx, "-p", w.c_str(), "-c", config.c_str(),
                                   "-e", errorLogPath.c_str(), nullptr};
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int out = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execv(kNginx, const_cast<char* const*>(argv.data()));
    _exit(127);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // it ended: most likely the port was taken meanwhile
      return false;
    }
    if (acceptsConnections()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
#endif
}

bool NginxServer::acceptsConnections() const {
  int fd = testnet::tcpSocket();
  if (fd < 0) return false;
  sockaddr_in address = testnet::loopbackAddress(port_);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  testnet::closeSocket(fd);
  return ok;
}

#ifdef _WIN32

void NginxServer::stop() {
  if (pid_ < 0) return;
  pid_ = -1;
  const std::string pid = readTextFile(work_ / "nginx.pid");
  const std::string number = pid.substr(0, pid.find_first_not_of("0123456789"));
  if (number.empty()) return;  // it never got as far as its pid file
  for (const char* signal : {"-TERM", "-KILL"}) {
    startProgram({hostPathOf("/bin/kill"), signal, number}, "", "", "");
    for (int i = 0; i < 250; ++i) {  // about five seconds for a fast shutdown
      if (!acceptsConnections()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

#else

void NginxServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; ++i) {  // about five seconds for a fast shutdown
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

#endif
