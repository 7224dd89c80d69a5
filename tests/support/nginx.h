// A real nginx serving a folder on 127.0.0.1, for transfer and end-to-end tests.
//
//   NginxServer nginx(served.path());                   // or NginxServer(root, options)
//   ASSERT_TRUE(nginx.start()) << nginx.errorLog();
//   fetch(nginx.url() + "v1/update.xml");               // url() is "http://127.0.0.1:PORT/"
//
// Each server runs one nginx process (daemon off, master_process off: it stays the test's child
// and runs as the test's user, so it can read mkdtemp folders) with its own configuration,
// pid file, logs and temporary folders in a fresh temporary folder, on an ephemeral port. start()
// returns once the port accepts connections; the destructor (or stop()) ends the process and
// waits for it. On Linux the process is also killed when the thread that started it exits, so a
// crashed test leaves no server behind: start it on the test's own thread.
//
// A Windows test under Wine runs the same Linux nginx, by its Unix path through drive Z:, with
// the Unix paths of its folders in the configuration. Wine can neither read the exit code of
// such a child nor end it: it is stopped with kill(1) and the pid nginx wrote, and is gone once
// its port closes. A crashed Windows test may leave it running, its pid file in the temporary
// folder.
#pragma once

#include <string>

#include "tests/support/tempdir.h"

struct NginxOptions {
  // Download rate limit per connection in bytes per second (nginx limit_rate); 0 = none.
  long limitRate = 0;
  // Configuration text placed inside the server block before the catch-all "location / { }",
  // for example "location = /old { return 302 /new.txt; }".
  std::string extraConfig;
  // PEM certificate and key: the server then speaks TLS and url() starts with "https://".
  std::string tlsCertificate;
  std::string tlsKey;
};

class NginxServer {
 public:
  explicit NginxServer(std::string root, NginxOptions options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes the configuration, starts nginx and waits (up to about ten seconds) until it accepts
  // connections; tries another port when the chosen one was taken meanwhile. False on failure:
  // errorLog() then tells why.
  bool start();
  // Ends the server (SIGTERM, then SIGKILL after a grace period) and waits for it. Idempotent.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" (or https:// with a certificate).
  std::string url() const;
  // The server's own folder (configuration, logs, temporary folders), ending with '/'.
  const std::string& workDir() const { return work_.path(); }
  std::string accessLog() const;
  // nginx's error log followed by what it printed on its standard error.
  std::string errorLog() const;

 private:
  bool startOnce();
  bool acceptsConnections() const;

  std::string root_;
  NginxOptions options_;
  TempDir work_;
  int port_ = 0;
  int pid_ = -1;  // Linux: nginx's; Windows: 0 once started (Wine gives it no id of its own)
};
