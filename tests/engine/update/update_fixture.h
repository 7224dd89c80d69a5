// Shared by the update tests: input trees, releases made by zpMake, manifests, whole-tree
// comparison and an in-process update run.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"
#include "zephane/launch.h"
#include "zephane/maker.h"
#include "zephane/config.h"
#include "zephane/update.h"

namespace updatetest {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

inline const char kRemote[] = "package.db";
inline const char kLocal[] = "state.db";
inline const char kRequire[] = "require.pak";

// Contents that compress well, and contents that do not.
inline std::string textBytes(size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(seed) + " of the sample game data\n";
  s.resize(n);
  return s;
}
inline std::string noiseBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

inline void writeTree(const std::string& root, const Tree& tree) {
  for (const auto& [path, contents] : tree) writeTextFile(root + path, contents);
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below root, by relative path (UTF-8, with '/'), except the names in skip.
inline Tree readTree(const std::string& root, const std::set<std::string>& skip = {}) {
  Tree tree;
  std::error_code ec;
  const fs::path top = nativePath(root);
  if (!fs::exists(top, ec)) return tree;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = utf8Path(fs::relative(it->path(), top));
    if (skip.count(rel)) continue;
    tree[rel] = readAll(utf8Path(it->path()));
  }
  return tree;
}

// The installation without the engine's own files.
inline Tree installedTree(const std::string& root) {
  return readTree(root, {"update.xml", "update.lock", kRemote, kLocal});
}

// Makes release `version` of input under output with zpMake: files ending in ".req" are
// required, ".png" files are stored plain. Returns the release folder.
inline std::string makeRelease(const std::string& input, const std::string& output,
                               const std::string& version, bool encrypted) {
  std::string config = output + "make-" + version + ".xml";
  writeTextFile(config,
                "<?xml version=\"1.0\"?>\n<Make>\n"
                "\t<Pair key=\"Input\" value=\"" + input + "\"/>\n"
                "\t<Pair key=\"Output\" value=\"" + output + "\"/>\n"
                "\t<Pair key=\"Remote\" value=\"" + std::string(kRemote) + "\"/>\n"
                "\t<Pair key=\"Require\" value=\"" + std::string(kRequire) + "\"/>\n"
                "\t<Filter step=\"require\" type=\"include\" kind=\"suffix\" value=\".req\"/>\n"
                "\t<Filter step=\"compress\" type=\"exclude\" kind=\"suffix\" value=\".png\"/>\n"
                "</Make>\n");
  makeSetVersion(version.c_str());
  zpMake(config.c_str(), nullptr, nullptr, encrypted);
  return output + version + "/";
}

struct ManifestValues {
  int maxRun = 4;
  int maxWait = 500;
  int connectTimeout = 5;
  int downloadTimeout = 20;
  int maxDownloadTime = 3;
  std::string remote = kRemote;
  std::string local = kLocal;
  std::string require = kRequire;
};

// update.xml directly under the served folder, naming release version under cdn.
inline void writeManifest(const std::string& servedRoot, const std::string& cdn,
                          const std::string& version, const ManifestValues& v = {}) {
  auto pair = [](const std::string& k, const std::string& value) {
    return "\t<Pair key=\"" + k + "\" value=\"" + value + "\"/>\n";
  };
  writeTextFile(servedRoot + "update.xml",
                "<?xml version=\"1.0\"?>\n<Update>\n" + pair("publishVersion", version) +
                    pair("cdnURL", cdn) + pair("maxRunDownload", std::to_string(v.maxRun)) +
                    pair("maxWaitDownload", std::to_string(v.maxWait)) +
                    pair("connectTimeOut", std::to_string(v.connectTimeout)) +
                    pair("downloadTimeOut", std::to_string(v.downloadTimeout)) +
                    pair("maxDownloadTime", std::to_string(v.maxDownloadTime)) +
                    pair("Remote", v.remote) + pair("Local", v.local) +
                    pair("Require", v.require) + "</Update>\n");
}

// Chooses the main loop (and optionally the cipher key) through a launch configuration.
inline void selectLoop(const TempDir& dir, bool pooled, const std::string& cipherKey = "") {
  std::string xml = "<?xml version=\"1.0\"?>\n<Launch>\n";
  if (pooled) xml += "\t<Pair key=\"newDown\" value=\"\"/>\n";
  if (!cipherKey.empty()) xml += "\t<Pair key=\"cipherKey\" value=\"" + cipherKey + "\"/>\n";
  xml += "</Launch>\n";
  writeTextFile(dir / "cfg.xml", xml);
  zpLaunch((dir / "cfg.xml").c_str());
}

struct RunResult {
  int queued = 0;
  bool completed = false;
  int failedAttempts = 0;
  int installed = 0;
  std::string finishedRelease;
  int finishedTotal = -1;
  int finishCalls = 0;
  // What each installation call reported as bytes done and in all, in call order.
  std::vector<std::pair<int, int>> installedCalls;
  // Installation calls whose file was not in place when the host was told.
  int toldBeforeInPlace = 0;
};

inline RunResult* gRun = nullptr;
inline std::function<void(const char*, int, int)> gOnProgress;

inline void recordProgress(const char* path, int done, int total) {
  if (gOnProgress) gOnProgress(path, done, total);
  if (!gRun) return;
  if (done == 0 && total != gRun->queued) {
    gRun->failedAttempts++;
  } else {
    gRun->installed++;
    gRun->installedCalls.emplace_back(done, total);
    if (!path || !fs::is_regular_file(nativePath(path))) gRun->toldBeforeInPlace++;
  }
}
inline void recordFinish(const char* release, int total) {
  if (!gRun) return;
  gRun->finishedRelease = release;
  gRun->finishedTotal = total;
  gRun->finishCalls++;
}

// One whole update in this process; the log lands in the current directory.
inline RunResult runUpdate(const std::string& base, const std::string& root, bool encrypted,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  RunResult result;
  gRun = &result;
  result.queued = zpUpdate(base.c_str(), root.c_str(), recordProgress, encrypted);
  updateStart(recordFinish);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (updateComplete()) {
      result.completed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  gRun = nullptr;
  return result;
}

// nginx serving a folder on 127.0.0.1; limitRate (bytes per second per connection, 0 = none)
// slows it down.
class Nginx : public NginxServer {
 public:
  explicit Nginx(std::string served, long limitRate = 0)
      : NginxServer(std::move(served), options(limitRate)) {}

 private:
  static NginxOptions options(long limitRate) {
    NginxOptions o;
    o.limitRate = limitRate;
    return o;
  }
};

// The lines of text that hold every one of the parts.
inline std::vector<std::string> linesWith(const std::string& text,
                                          const std::vector<std::string>& parts) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

inline int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace updatetest
