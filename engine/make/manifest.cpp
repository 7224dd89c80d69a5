// The "update.xml" a content server serves beside the releases: what the update side reads
// first. Written whole under a temporary name and renamed, so a server never serves half of one.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "engine/make/run.h"
#include "runtime/file_kit.h"

namespace engine::make {
namespace {

// An empty folder stays empty instead of becoming "/", so writeManifest can still tell that no
// Output was named after calling this. "out" becomes "out/", and "out/" stays as it is.
std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The configuration's value for key when it has a non-empty one, else fallback.
std::string setting(const zp_config& config, const char* key, const char* fallback) {
  const char* value = common::configValue(&config, key);
  // The result is a copy, so it stays usable after the configuration is released.
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Reads the number at the start of the text: "8 files" gives 8, and text without one gives 0.
// Callers put a floor under the result with std::max.
long leadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::vector<std::pair<std::string, std::string>> manifestPairs(const zp_config& config,
                                                               const std::string& version,
                                                               const std::string& baseUrl,
                                                               int64_t files) {
  // A setting of "0", a negative one or plain text still gives 1.
  long run = std::max(1L, leadingNumber(setting(config, "maxRunDownload", "4")));
  // Item lists of the installation hold this many rows: the release's and, over several
  // releases, the state of files that were since renamed; leave room for both.
  long wait = std::max<long>({run, static_cast<long>(files) * 2 + 64,
                              leadingNumber(setting(config, "maxWaitDownload", "0"))});
  // With 100 files and nothing configured, wait is the largest of 4, 100 * 2 + 64 = 264 and 0, so
  // 264 is written. A configured 1000 raises it; a configured 50 does not lower it.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"publishVersion", version},
      {"cdnURL", withSlash(baseUrl)},
      {"Remote", setting(config, "Remote", "")},
      {"Local", setting(config, "Local", "local.sqlite")},
      {"Require", setting(config, "Require", "")},
      {"maxRunDownload", std::to_string(run)},
      {"maxWaitDownload", std::to_string(wait)},
      {"connectTimeOut", setting(config, "connectTimeOut", "15")},
      {"downloadTimeOut", setting(config, "downloadTimeOut", "600")},
      {"maxDownloadTime", setting(config, "maxDownloadTime", "5")},
  };
  // These keys are left out when they have no value, unlike Remote and Require above, which are
  // written even when empty.
  for (const char* key : {"launchVersionType", "launchVersionName", "launchVersionShortcut"}) {
    std::string value = setting(config, key, "");
    if (!value.empty()) pairs.emplace_back(key, value);
  }
  return pairs;
}

}  // namespace

bool writeManifest(MakeRun& run, const char* configPath, const char* baseUrl) {
  MakeLogScope log(run);
  const std::string version = run.result.version;
  if (version.empty() || run.result.status != ZP_MAKE_OK) {
    run.log.line("make: no release was made; update.xml not written\n");
    return false;
  }
  zp_config config{};
  common::loadConfigFile(&config, configPath);
  const std::string output = withSlash(setting(config, "Output", ""));
  auto pairs = manifestPairs(config, version, baseUrl != nullptr ? baseUrl : "", run.result.files);
  // The output path and the pairs hold copies of their own, so the configuration can go here,
  // ahead of both the early return and the writing.
  common::releaseConfig(&config);
  if (output.empty()) {
    run.log.line("make: the configuration names no Output folder; update.xml not written\n");
    return false;
  }

  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = document.append_child("Manifest");
  for (const auto& [key, value] : pairs) {
    pugi::xml_node pair = root.append_child("Pair");
    pair.append_attribute("key") = key.c_str();
    pair.append_attribute("value") = value.c_str();
  }
  // pugixml hands over its output in pieces; joining them gives one buffer for a single write to
  // the file.
  struct Text : pugi::xml_writer {
    std::string bytes;
    void write(const void* data, size_t size) override {
      bytes.append(static_cast<const char*>(data), size);
    }
  } text;
  document.save(text, "\t");
  const std::string path = output + "update.xml";
  zp::AtomicFile file;
  // The chain stops at the first failure, so commit runs only once the whole text has been
  // accepted.
  if (!file.open(path, 0644) || !file.write(text.bytes.data(), text.bytes.size()) ||
      file.commit() != zp::AtomicFile::Outcome::kOk) {
    // errno stands in when the file object reports no error of its own. It is read before the
    // logging call, which could change it.
    int error = file.error() != 0 ? file.error() : errno;
    run.log.line("make: cannot write the manifest %s: %s\n", path.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace engine::make
