#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

const char kNginx[] = "/usr/sbin/nginx";

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A port the kernel just handed out; nginx binds it right after, and start() retries on the rare
// race with another process.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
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
  const std::string& w = work_.path();
  std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::string text;
  // Run by root, nginx hands its temporary folders to "nobody" unless told the user is root.
  if (geteuid() == 0) text += "user root;\n";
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
    text += "    ssl_certificate " + options_.tlsCertificate + ";\n";
    text += "    ssl_certificate_key " + options_.tlsKey + ";\n";
  }
  text += "    server_name localhost;\n    root " + root_ + ";\n";
  if (options_.limitRate > 0) text += "    limit_rate " + std::to_string(options_.limitRate) + ";\n";
  text += options_.extraConfig + "\n";
  text += "    location / { }\n  }\n}\n";
  std::string config = work_ / "nginx.conf";
  if (!writeTextFile(config, text)) return false;

  // Everything the child needs is prepared before fork: after it only system calls are safe.
  std::string errorLogPath = work_ / "error.log";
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
}

bool NginxServer::acceptsConnections() const {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port_);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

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
