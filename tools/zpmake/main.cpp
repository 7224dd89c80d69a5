// zpmake: the publisher's tool that turns a folder into a release for the content server.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/common/progress.h"
#include "zephane.h"

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: zpmake CONFIG.xml [--version NAME] [--encrypt] [--manifest BASE_URL]\n"
    "\n"
    "Packs the input folder named by the maker configuration into a release folder under its\n"
    "output folder, then prints the release folder on standard output.\n"
    "\n"
    "The configuration is an XML file whose root element holds Pair and Filter elements:\n"
    "  <Pair key=\"Input\" value=\"game/\"/>            folder whose files are packaged\n"
    "  <Pair key=\"Output\" value=\"publish/\"/>        folder that receives the release folder\n"
    "  <Pair key=\"Remote\" value=\"release.sqlite\"/>  name of the release database\n"
    "  <Pair key=\"Require\" value=\"require.pak\"/>    name of the required-files archive\n"
    "  <Pair key=\"cipherKey\" value=\"...\"/>         key text for --encrypt (default 718305573)\n"
    "  <Filter step=\"packet|require|compress|extract\" type=\"include|exclude\" value=\"...\"/>\n"
    "A filter matches a file when its value occurs in the file's full path (for example a suffix\n"
    "such as \".png\" or a folder such as \"/bin/\"). Files matched by a packet exclude are left out;\n"
    "a require include (without a require exclude) makes a file required; a compress exclude\n"
    "(without a compress include) stores a file as it is; an extract exclude clears the extract\n"
    "mark of compressed files.\n"
    "\n"
    "The release folder OUTPUT/VERSION/ receives one package per distinct content, named by its\n"
    "MD5 digest with \".pkg\", the release database, the required-files archive and require/ with\n"
    "plain copies of the required files.\n"
    "\n"
    "Options:\n"
    "  --version NAME       name of the release folder (default: the local time, YYYYMMDDhhmmss)\n"
    "  --encrypt            encipher the release database with DES under the configuration's\n"
    "                       cipherKey; the launcher must then be set to read it enciphered\n"
    "  --manifest BASE_URL  also write OUTPUT/update.xml for a content server that serves OUTPUT\n"
    "                       at BASE_URL. It names this release, its database and archive, the\n"
    "                       local state database (Pair \"Local\" of the configuration, default\n"
    "                       \"local.sqlite\"), limits and time-outs. The configuration may set\n"
    "                       maxRunDownload, maxWaitDownload, connectTimeOut, downloadTimeOut,\n"
    "                       maxDownloadTime and launchVersionType/Name/Shortcut to override them;\n"
    "                       maxWaitDownload is never below what the release needs.\n"
    "  -h, --help           show this text\n"
    "\n"
    "Exit status: 0 on success, 1 when the release could not be made, 2 for a usage error.\n"
    "zpmake refuses an output folder inside the input folder, Remote or Require names that the\n"
    "release folder uses itself (temp.sqlite, require/) or that are the same, and fails when\n"
    "files are required but no Require archive was written.\n"
    "A run that was interrupted leaves its work database temp.sqlite in the release folder;\n"
    "zpmake then refuses that version until the release folder is removed.\n";

struct Options {
  std::string config;
  std::string version;
  bool encrypt = false;
  bool manifest = false;
  std::string baseUrl;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "zpmake: %s\n", message.c_str());
  return 1;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "zpmake: %s\n(run zpmake --help for usage)\n", message.c_str());
  return 2;
}

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// State shared with zpMake's callbacks, which carry no context pointer.
struct Run {
  Progress* progress = nullptr;
  std::string input;
  int64_t files = 0;
  int64_t sourceBytes = 0;
  bool done = false;
};
Run current;

void onFile(const char* path, int32_t /*total*/, int32_t /*size*/) {
  ++current.files;
  struct stat info {};
  if (path != nullptr && stat(path, &info) == 0) current.sourceBytes += info.st_size;
  const char* name = path;
  if (path != nullptr && std::strncmp(path, current.input.c_str(), current.input.size()) == 0) {
    name = path + current.input.size();
  }
  current.progress->update(current.files, current.sourceBytes, name);
}

void onDone(const char* /*version*/, int32_t /*total*/) {
  current.done = true;
}

// A version names a folder: one path component, no control characters.
bool validVersion(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Whether folder is parent or lies below it, once links and ".." are resolved.
bool within(const std::string& folder, const std::string& parent) {
  std::error_code ignored;
  auto resolved = [&](const std::string& path) {
    fs::path full = fs::weakly_canonical(fs::absolute(path, ignored), ignored).lexically_normal();
    return full.filename().empty() ? full.parent_path() : full;
  };
  fs::path inner = resolved(folder);
  fs::path outer = resolved(parent);
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

bool pairKeyIs(void* item, const void* key) {
  const zp_pair* pair = static_cast<const zp_pair*>(item);
  return pair->key != nullptr && std::strcmp(pair->key, static_cast<const char*>(key)) == 0;
}

// The configuration's value for key ("" when it has none): the first Pair, as the maker reads it.
std::string readSetting(zp_config* config, const char* key) {
  void* found = nullptr;
  if (config == nullptr || zp_queue_find(config->pairs, key, pairKeyIs, &found) < 0) return "";
  const zp_pair* pair = static_cast<const zp_pair*>(found);
  return pair != nullptr && pair->value != nullptr ? pair->value : "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--encrypt") {
      options.encrypt = true;
    } else if (arg == "--version" || arg == "--manifest") {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "--version") {
        options.version = value;
      } else {
        options.manifest = true;
        options.baseUrl = value;
      }
    } else if (arg.rfind("--version=", 0) == 0) {
      options.version = arg.substr(10);
    } else if (arg.rfind("--manifest=", 0) == 0) {
      options.manifest = true;
      options.baseUrl = arg.substr(11);
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (options.config.empty()) {
      options.config = arg;
    } else {
      return usageError("more than one configuration given");
    }
  }
  if (options.config.empty()) return usageError("no configuration given");
  if (options.manifest && options.baseUrl.empty()) return usageError("--manifest needs a URL");
  if (!options.version.empty() && !validVersion(options.version)) {
    return usageError("the version must be one folder name: " + options.version);
  }

  FILE* probe = std::fopen(options.config.c_str(), "rb");
  if (probe == nullptr) {
    return fail("cannot read the configuration " + options.config + ": " + std::strerror(errno));
  }
  std::fclose(probe);
  std::error_code ignored;
  if (fs::is_directory(options.config, ignored)) {
    return fail("the configuration " + options.config + " is a folder");
  }

  zp_config* config = openConfig(options.config.c_str(), ZP_CONFIG_MAKE);
  const std::string outputValue = readSetting(config, "Output");
  if (outputValue.empty()) {
    bool empty = config == nullptr || zp_queue_size(config->pairs) == 0;
    closeConfig(config);
    return fail("the configuration " + options.config +
                (empty ? " is not well-formed XML or holds no Pair elements"
                       : " has no \"Output\" Pair") +
                ": nothing to do");
  }
  const std::string output = withSlash(outputValue);
  const std::string input = withSlash(readSetting(config, "Input"));
  struct {
    std::string remote, require;
  } manifest{readSetting(config, "Remote"), readSetting(config, "Require")};
  closeConfig(config);

  if (input.empty()) return fail("the configuration " + options.config + " has no \"Input\" Pair");
  if (!fs::is_directory(input, ignored)) return fail("the input folder " + input + " does not exist");
  if (within(output, input)) {
    return fail("the output folder " + output + " lies inside the input folder " + input +
                ": the release would package itself");
  }
  if (manifest.remote.empty()) {
    return fail("the configuration " + options.config + " has no \"Remote\" Pair");
  }
  // The release folder's own names: a database or archive under one of them would be deleted or
  // overwritten by the maker itself.
  for (const auto& [key, name] : {std::pair<const char*, const std::string&>{"Remote", manifest.remote},
                                  {"Require", manifest.require}}) {
    if (name == "temp.sqlite" || name == "require" || name.rfind("require/", 0) == 0) {
      return fail("the configuration's \"" + std::string(key) + "\" Pair names " + name +
                  ", which the maker uses itself (temp.sqlite, require/)");
    }
  }
  if (manifest.require == manifest.remote) {
    return fail("the configuration's \"Remote\" and \"Require\" Pairs name the same file " +
                manifest.remote);
  }

  std::string version = options.version;
  if (version.empty()) {
    char* stamp = zp_date_time("YMDHFS");
    version = stamp != nullptr ? stamp : "";
    zp_free(stamp);
  }
  if (!validVersion(version)) return usageError("the version must be one folder name: " + version);
  const std::string releaseFolder = output + version + "/";
  const std::string workDb = releaseFolder + "temp.sqlite";
  if (fs::exists(workDb, ignored)) {
    return fail("the work database " + workDb + " exists: an earlier run of version " + version +
                " was interrupted. Nothing was packaged. Remove " + releaseFolder +
                " (or choose another --version) and run again.");
  }

  // Totals for the bar: every regular file below the input folder (filters may leave some out).
  int64_t totalFiles = 0;
  int64_t totalBytes = 0;
  for (fs::recursive_directory_iterator it(input, ignored), end; it != end; it.increment(ignored)) {
    if (it->is_regular_file(ignored)) {
      ++totalFiles;
      totalBytes += static_cast<int64_t>(it->file_size(ignored));
    }
  }

  Progress progress("packing");
  progress.setTotals(totalFiles, totalBytes);
  current.progress = &progress;
  current.input = input;
  makeSetVersion(version.c_str());
  zpMake(options.config.c_str(), onFile, onDone, options.encrypt);
  progress.finish();

  zp_make_result result{};
  makeLastResult(&result);
  if (!current.done) return fail("the configuration could not be read again; nothing was made");
  if (!result.release_database) {
    return fail("the release database " + releaseFolder + manifest.remote +
                " was not written (is the output folder writable?)");
  }
  if (result.any_required && !result.required_archive) {
    if (manifest.require.empty()) {
      return fail("files are required but the configuration " + options.config +
                  " has no \"Require\" Pair, so the release " + releaseFolder +
                  " has no required-files archive");
    }
    return fail("the required-files archive " + releaseFolder + manifest.require +
                " was not written (is the output folder writable?)");
  }
  if (result.status != ZP_MAKE_OK) return fail("the release " + releaseFolder + " is incomplete");
  std::fprintf(stderr, "zpmake: %lld files, %s of packages from %s\n",
               static_cast<long long>(result.files),
               Progress::formatBytes(static_cast<double>(result.package_bytes)).c_str(),
               Progress::formatBytes(static_cast<double>(result.source_bytes)).c_str());
  if (result.failed_files > 0) {
    std::fprintf(stderr, "zpmake: %lld files could not be packaged and are not in the release\n",
                 static_cast<long long>(result.failed_files));
  }

  if (options.manifest) {
    if (!makeWriteManifest(options.config.c_str(), options.baseUrl.c_str())) {
      return fail("cannot write the manifest " + output + "update.xml");
    }
    std::fprintf(stderr, "zpmake: manifest %supdate.xml\n", output.c_str());
  }
  std::printf("%s\n", releaseFolder.c_str());
  return 0;
}
