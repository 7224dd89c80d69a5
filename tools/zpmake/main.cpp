// zpmake: the publisher's tool that turns a folder into a release for the content server.

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "tools/common/cli.h"
#include "tools/common/exit_codes.h"
#include "tools/common/paths.h"
#include "tools/common/progress.h"
#include "zephane.h"

namespace {

namespace fs = std::filesystem;

// The text must keep ending with the "Exit status" heading, because the -h case prints
// exitCodeTable() straight after it. The 30 days named for --expires repeat the default in
// Options, so a change there belongs here too.
const char kUsage[] =
    "usage: zpmake [OPTIONS] CONFIG.xml\n"
    "       zpmake --keygen SECRET_FILE\n"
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
    "  <Filter step=\"packet|require|compress|extract\" type=\"include|exclude\"\n"
    "          [kind=\"suffix|path\"] value=\"...\"/>\n"
    "A filter matches a file when its value occurs in the file's full path (for example a suffix\n"
    "such as \".png\" or a folder such as \"/bin/\"). Files matched by a packet exclude are left out;\n"
    "a require include (without a require exclude) makes a file required; a compress exclude\n"
    "(without a compress include) stores a file as it is; an extract exclude clears the extract\n"
    "mark of compressed files.\n"
    "\n"
    "The release folder OUTPUT/RELEASE/ receives one package per distinct content, named by its\n"
    "MD5 digest with \".pkg\", the release database, the required-files archive and require/ with\n"
    "plain copies of the required files.\n"
    "\n"
    "Options:\n"
    "  --release NAME       name of the release folder (default: the local time, YYYYMMDDhhmmss);\n"
    "                       --version NAME is the older spelling\n"
    "  --encrypt            encipher the release database with DES under the configuration's\n"
    "                       cipherKey; the launcher must then be set to read it enciphered\n"
    "  --manifest URL       also write OUTPUT/update.xml for a content server that serves OUTPUT\n"
    "                       at URL, the final public address (http:// or https://). It names\n"
    "                       this release, its database and archive, the local state database\n"
    "                       (Pair \"Local\" of the configuration, default \"local.sqlite\"),\n"
    "                       limits and time-outs. The configuration may set maxRunDownload,\n"
    "                       maxWaitDownload, connectTimeOut, downloadTimeOut, maxDownloadTime and\n"
    "                       launchVersionType/Name/Shortcut to override them; maxWaitDownload is\n"
    "                       never below what the release needs.\n"
    "  --sign SECRET_FILE   with --manifest: also write OUTPUT/release.json, a statement signed\n"
    "                       with this key (repeatable: one signature per key) that vouches for\n"
    "                       update.xml, the release database, the required-files archive and the\n"
    "                       SHA-256 of every package (RELEASE/packages.sha256); installations\n"
    "                       that trust the key take nothing else\n"
    "  --expires DAYS       the signed statement expires DAYS days from now (default 30); an\n"
    "                       installation refuses it afterwards, so publish again before then\n"
    "  --keygen SECRET_FILE write a new secret key to SECRET_FILE (readable by its owner only;\n"
    "                       an existing file is never replaced) and print its public key, in\n"
    "                       base64 on one line, for the launchers' trustedKeys\n"
    "  --log FILE           append the maker's own log lines to FILE (default: standard error)\n"
    "  --allow-empty        make a release even when no file is to be packaged; it is marked as\n"
    "                       empty on purpose, and installations then remove the files of the\n"
    "                       last release (without it, such a run is refused)\n"
    "  -q, --quiet          no progress and no summary; errors and the release folder only\n"
    "  -v, --verbose        also a line per packaged file\n"
    "  -h, --help           show this text\n"
    "  --version            show the program's version (with a value: the release name)\n"
    "\n"
    "zpmake refuses an output folder inside the input folder, Remote or Require names that the\n"
    "release folder uses itself (temp.sqlite, require/) or that are the same, and fails when\n"
    "files are required but no Require archive was written, or when an input file cannot be\n"
    "read (naming it; no release database is written then).\n"
    "It refuses with exit status 2, naming the cause and writing nothing: a Filter whose step,\n"
    "type or kind is none of the above; an input file whose path the update uses itself in the\n"
    "installation folder (update.xml, release.json, temp.sqlite, the Remote, Local and Require\n"
    "names, the\n"
    "databases' -journal, -wal and -shm files, names ending in .zpdl or holding .zptmp- or\n"
    ".zpkept); and an input with no file to package, unless --allow-empty is given.\n"
    "Every file is published whatever its size, an empty one too, with its owner-execute bit.\n"
    "A run that was interrupted leaves its work database temp.sqlite in the release folder;\n"
    "zpmake then refuses that release until the release folder is removed.\n"
    "\n"
    "Exit status (shared with zpupdate):\n";

// What parseArguments leaves for main. After it returns -1, either keygen is set and config is
// empty, or config is set and keygen is empty. An empty version means that main takes the local
// time as the release name.
struct Options {
  std::string config;
  std::string version;
  bool encrypt = false;
  bool manifest = false;
  bool allowEmpty = false;
  // Kept apart from the manifest flag so that an empty URL argument can be told from no --manifest
  // at all: the flag is then true while this is empty, which parseArguments refuses.
  std::string baseUrl;
  std::string logPath;
  std::vector<std::string> signKeys;
  int expiresDays = 30;
  std::string keygen;
  Verbosity verbosity = Verbosity::Normal;
};

// Returns the code it is given so that a caller can report and leave in one statement. The message
// goes to standard error, which keeps standard output free for the release folder or the public
// key that a script captures.
int fail(const std::string& message, int code = kExitFailed) {
  std::fprintf(stderr, "zpmake: %s\n", message.c_str());
  return code;
}

int usageError(const std::string& message) { return reportUsageError("zpmake", message); }

// An empty folder stays empty: turned into "/" it would name the root and get past main's check
// for a missing Input. "game" becomes "game/", and "game/" stays as it is, so names can be
// appended directly.
std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// State shared with zpMake's callbacks, which carry no context pointer.
struct Run {
  // Borrowed from main, where the object lives on the stack. It must be set before zpMake runs,
  // since onFile uses it without a null check.
  Progress* progress = nullptr;
  bool verbose = false;
  std::string input;
  int64_t files = 0;
  int64_t sourceBytes = 0;
  // Set by onDone alone. If it is still false after zpMake returns, main takes it that the
  // configuration could not be read again.
  bool done = false;
};
Run current;

// Called by zpMake for a packaged file. It keeps its own running count and byte sum instead of
// using the maker's arguments, and hands both to the progress display together with the shortened
// name. A null path still counts as a file but adds no bytes.
void onFile(const char* path, int32_t /*total*/, int32_t /*size*/) {
  ++current.files;
  std::error_code ignored;
  // On failure file_size returns the largest uintmax_t value, so the sum below takes the size only
  // when the error code is clear. With a null path the call is not made and the code stays clear,
  // hence the second test there.
  const uintmax_t size = path != nullptr ? fs::file_size(pathOf(path), ignored) : 0;
  if (!ignored && path != nullptr) current.sourceBytes += static_cast<int64_t>(size);
  const char* name = path;
  // Cuts the input folder off the displayed name: with input "game/", the path "game/bin/a.png"
  // shows as "bin/a.png". This relies on input ending in a slash, as withSlash leaves it; a path
  // that does not start with it is shown whole.
  if (path != nullptr && std::strncmp(path, current.input.c_str(), current.input.size()) == 0) {
    name = path + current.input.size();
  }
  if (current.verbose && name != nullptr) current.progress->note(std::string("packed ") + name);
  current.progress->update(current.files, current.sourceBytes, name);
}

void onDone(const char* /*version*/, int32_t /*total*/) {
  current.done = true;
}

// A version names a folder: one path component, no control characters.
bool validVersion(const std::string& name) {
  // "." and ".." hold no separator but would lead to the output folder itself or its parent, so
  // they need their own test.
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // The backslash is refused on every platform, so a name means the same everywhere. The cast
    // matters where char is signed: the bytes of a UTF-8 letter would be negative there, count as
    // below 0x20 and get the name refused.
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// Whether folder is parent or lies below it, once links and ".." are resolved.
bool within(const std::string& folder, const std::string& parent) {
  // Compares whole path components, not text, so "/a/game2" is not within "/a/game" while
  // "/a/game/out" is. A folder counts as within itself, which also refuses an Output equal to
  // Input.
  std::error_code ignored;
  auto resolved = [&](const std::string& path) {
    fs::path full =
        fs::weakly_canonical(fs::absolute(pathOf(path), ignored), ignored).lexically_normal();
    // A path that ends in a slash has an empty last component. Left in place in the parent, it
    // would match no real folder name, and "/a/game/" would not be seen to contain "/a/game/out".
    return full.filename().empty() ? full.parent_path() : full;
  };
  fs::path inner = resolved(folder);
  fs::path outer = resolved(parent);
  // mismatch stops at the first differing component or at the end of either path. Reaching the end
  // of outer means that all its components lead inner, so inner is the same folder or a deeper
  // one.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

// The match function for zp_queue_find: item is a Pair of the configuration and key a C string.
// The comparison is exact, case included, and a Pair without a key matches nothing.
bool pairKeyIs(void* item, const void* key) {
  const zp_pair* pair = static_cast<const zp_pair*>(item);
  return pair->key != nullptr && std::strcmp(pair->key, static_cast<const char*>(key)) == 0;
}

// The configuration's value for key ("" when it has none): the first Pair, as the maker reads it.
std::string readSetting(zp_config* config, const char* key) {
  // A missing configuration, a missing Pair, and a Pair without a value all give "", so a caller
  // cannot tell them apart. The result is a copy and stays valid after closeConfig.
  void* found = nullptr;
  if (config == nullptr || zp_queue_find(config->pairs, key, pairKeyIs, &found) < 0) return "";
  const zp_pair* pair = static_cast<const zp_pair*>(found);
  return pair != nullptr && pair->value != nullptr ? pair->value : "";
}

// "--version NAME" and "--version=NAME" are the release name's older spelling; "--version" alone
// (last, or before another option) asks for the program's version.
std::vector<std::string> withReleaseAlias(int argc, char** argv) {
  // Rewrites the arguments before getopt_long sees them, because the option table declares
  // --version without an argument. For example, "--version 2.0 make.xml" becomes "--release=2.0
  // make.xml", while "--version -q" is left alone and prints the program's version.
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) {
    // What follows "--" is an operand, even if it looks like an option, so the rewriting ends
    // here.
    if (args[i] == "--") break;
    if (args[i].rfind("--version=", 0) == 0) {
      // 10 is the length of "--version=", so the rest is the name alone.
      args[i] = "--release=" + args[i].substr(10);
    } else if (args[i] == "--version" && i + 1 < args.size() && !args[i + 1].empty() &&
               args[i + 1][0] != '-') {
      args[i] = "--release=" + args[i + 1];
      // The name now sits inside the argument before it. Left in the list as well, it would be
      // read again as the configuration.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
  return args;
}

// Fills options; returns -1 to go on, else the exit code to end with.
int parseArguments(int argc, char** argv, Options& options) {
  // The long-only options start at 256, above any character code, so they cannot collide with 'q',
  // 'v' and 'h' or with the '?' and ':' that getopt_long returns for mistakes.
  enum { kRelease = 256, kEncrypt, kManifest, kLog, kVersion, kAllowEmpty, kSign, kExpires, kKeygen };
  static const option longOptions[] = {
      {"release", required_argument, nullptr, kRelease},
      {"encrypt", no_argument, nullptr, kEncrypt},
      {"manifest", required_argument, nullptr, kManifest},
      {"log", required_argument, nullptr, kLog},
      {"allow-empty", no_argument, nullptr, kAllowEmpty},
      {"sign", required_argument, nullptr, kSign},
      {"expires", required_argument, nullptr, kExpires},
      {"keygen", required_argument, nullptr, kKeygen},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  // The strings own the text that pointers and optarg refer to. The list must not change once the
  // pointers are taken, and whatever has to outlive this function is copied into options.
  std::vector<std::string> args = withReleaseAlias(argc, argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  // getopt_long expects the null pointer that ends a normal argv; count leaves it out.
  pointers.push_back(nullptr);
  const int count = static_cast<int>(args.size());
  // Silences getopt's own messages, so that mistakes are reported through usageError only. The
  // colon that leads the short options makes a missing argument come back as ':' and not as '?',
  // which lets the two mistakes be told apart.
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(count, pointers.data(), ":qvh", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      // Ends the parse at once, so help needs no configuration and later arguments are not looked
      // at. A mistake that stands before it is still reported first.
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(exitCodeTable().c_str(), stdout);
        return kExitOk;
      case kVersion:
        printVersion("zpmake");
        return kExitOk;
      case kRelease:
        options.version = optarg;
        break;
      case kEncrypt:
        options.encrypt = true;
        break;
      case kManifest:
        options.manifest = true;
        options.baseUrl = optarg;
        break;
      case kLog:
        options.logPath = optarg;
        break;
      case kAllowEmpty:
        options.allowEmpty = true;
        break;
      case kSign:
        options.signKeys.emplace_back(optarg);
        break;
      case kExpires: {
        char* end = nullptr;
        errno = 0;
        long days = std::strtol(optarg, &end, 10);
        // The tests catch, in order, text without a number, trailing text such as "30d", a value
        // too large for long, and a number outside the range. The range also makes the cast to int
        // below lossless.
        if (end == optarg || *end != '\0' || errno != 0 || days < 1 || days > 3650) {
          return usageError(std::string("--expires needs a number of days from 1 to 3650: ") +
                            optarg);
        }
        options.expiresDays = static_cast<int>(days);
        break;
      }
      case kKeygen:
        options.keygen = optarg;
        break;
      default:
        // takeVerbosity gets the codes without a case of their own, such as 'q' and 'v'. What it
        // does not take, including '?' and ':', is reported as a mistake.
        if (!takeVerbosity(c, &options.verbosity)) {
          return usageError(optionMistake(c, pointers.data()));
        }
    }
  }
  // getopt_long moves the operands behind the options, so those left from optind on are operands
  // wherever they stood. An empty one leaves config empty and so still counts as no configuration.
  for (int i = optind; i < count; ++i) {
    if (!options.config.empty()) return usageError("more than one configuration given");
    options.config = pointers[i];
  }
  // Stands before the check for a missing configuration, since making a key needs none.
  if (!options.keygen.empty()) {
    if (!options.config.empty() || !options.signKeys.empty() || options.manifest) {
      return usageError("--keygen takes SECRET_FILE alone");
    }
    return -1;
  }
  if (options.config.empty()) return usageError("no configuration given");
  if (!options.signKeys.empty() && !options.manifest) {
    return usageError("--sign needs --manifest: the statement vouches for update.xml");
  }
  if (options.manifest && options.baseUrl.empty()) return usageError("--manifest needs a URL");
  // A name given by hand is checked here, before any file is opened. main repeats the check
  // because it also has to cover the name made from the clock.
  if (!options.version.empty() && !validVersion(options.version)) {
    return usageError("the release name must be one folder name: " + options.version);
  }
  return -1;
}

}  // namespace

// A new key pair: the secret key into its file, the public key on standard output.
int generateKey(const std::string& path) {
  char publicKey[ZP_PUBLIC_KEY_TEXT] = "";
  // The result is 0 or an errno value. EEXIST gets its own message, as the remedy is another file
  // name and not different permissions.
  int error = makeGenerateKey(path.c_str(), publicKey);
  if (error == EEXIST) {
    return fail(path + " exists already; a secret key is never replaced (choose another name)",
                kExitNotWritable);
  }
  if (error != 0) return fail("cannot write the secret key " + path + ": " + std::strerror(error),
                              kExitNotWritable);
  // Reached only once the secret key is in its file, so a public key on standard output has its
  // secret counterpart on disk.
  std::printf("%s\n", publicKey);
  return kExitOk;
}

// Works in stages: read and check the settings, create the release folder, let zpMake fill it,
// judge its result, then write the manifest and the signed statement. The checks before the folder
// is created write nothing to it, and the release folder is printed last, so a script that finds
// it on standard output knows that each requested step succeeded.
int main(int argc, char** argv) {
  Options options;
  if (int code = parseArguments(argc, argv, options); code >= 0) return code;
  if (!options.keygen.empty()) return generateKey(options.keygen);
  if (!options.logPath.empty()) makeSetLogPath(options.logPath.c_str());

  // A folder first: Windows refuses to open one at all, which would read as a denied file.
  std::error_code ignored;
  if (fs::is_directory(pathOf(options.config), ignored)) {
    return fail("the configuration " + options.config + " is a folder");
  }
  // Cleared so that the message names the cause of this open and not an earlier failure. The
  // stream is only a probe and closes again at the end of the condition.
  errno = 0;
  if (!std::ifstream(pathOf(options.config), std::ios::binary)) {
    return fail("cannot read the configuration " + options.config + ": " + std::strerror(errno));
  }

  zp_config* config = openConfig(options.config.c_str(), ZP_CONFIG_MAKE);
  const std::string outputValue = readSetting(config, "Output");
  if (outputValue.empty()) {
    // Worked out before closeConfig, because the pairs belong to the configuration. It separates a
    // file that yielded no Pair at all from one that merely lacks Output, and a null config counts
    // as the first.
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
  // The settings are strings of their own by now. The calls to the maker below get the
  // configuration's path, not this object.
  closeConfig(config);

  if (input.empty()) return fail("the configuration " + options.config + " has no \"Input\" Pair");
  if (!fs::is_directory(pathOf(input), ignored)) return fail("the input folder " + input + " does not exist");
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
    // The last test matches a leading "require/" only: "require/a.pak" is refused, while the usual
    // "require.pak" passes.
    if (name == "temp.sqlite" || name == "packages.sha256" || name == "require" ||
        name.rfind("require/", 0) == 0) {
      return fail("the configuration's \"" + std::string(key) + "\" Pair names " + name +
                  ", which the maker uses itself (temp.sqlite, packages.sha256, require/)");
    }
  }
  // Remote is not empty here, so an empty Require passes. It becomes an error after the run, and
  // only if some file turned out to be required.
  if (manifest.require == manifest.remote) {
    return fail("the configuration's \"Remote\" and \"Require\" Pairs name the same file " +
                manifest.remote);
  }

  std::string version = options.version;
  if (version.empty()) {
    // The text is copied into version before it is freed. A null result leaves version empty,
    // which the check below refuses.
    char* stamp = zp_date_time("YMDHFS");
    version = stamp != nullptr ? stamp : "";
    zp_free(stamp);
  }
  if (!validVersion(version)) {
    return usageError("the release name must be one folder name: " + version);
  }
  const std::string releaseFolder = output + version + "/";
  const std::string workDb = releaseFolder + "temp.sqlite";
  // Tested before the folder is created or touched. A release folder that exists without this
  // database is accepted.
  if (fs::exists(pathOf(workDb), ignored)) {
    return fail("the work database " + workDb + " exists: an earlier run of version " + version +
                " was interrupted. Nothing was packaged. Remove " + releaseFolder +
                " (or choose another --version) and run again.");
  }

  // Totals for the bar: every regular file below the input folder (filters may leave some out).
  int64_t totalFiles = 0;
  int64_t totalBytes = 0;
  // Errors end the walk early instead of throwing. The totals serve the progress bar alone, so a
  // short count changes the display and not the release.
  for (fs::recursive_directory_iterator it(pathOf(input), ignored), end; it != end;
       it.increment(ignored)) {
    if (it->is_regular_file(ignored)) {
      ++totalFiles;
      totalBytes += static_cast<int64_t>(it->file_size(ignored));
    }
  }

  // Made here so that a folder that cannot be written is named before any work is done.
  std::error_code made;
  // Must be read before create_directories, after which the folder exists in either case. A
  // refused run uses it to remove only a folder that this run created.
  const bool releaseFolderExisted = fs::exists(pathOf(releaseFolder), ignored);
  fs::create_directories(pathOf(releaseFolder), made);
  if (made) {
    return fail("cannot create the release folder " + releaseFolder + ": " + made.message(),
                kExitNotWritable);
  }
  if (!platformCanWrite(releaseFolder)) {
    return fail("cannot write in the release folder " + releaseFolder + ": " + std::strerror(errno),
                kExitNotWritable);
  }

  const bool quiet = options.verbosity == Verbosity::Quiet;
  Progress progress("packing", quiet ? nullptr : stderr);
  progress.setTotals(totalFiles, totalBytes);
  // The callbacks get no context, so all they read has to be in place before zpMake is called, and
  // progress has to live until it returns.
  current.progress = &progress;
  current.verbose = options.verbosity == Verbosity::Verbose;
  current.input = input;
  // zpMake takes neither the release name nor the permission for an empty release as an argument,
  // so both are set beforehand.
  makeSetVersion(version.c_str());
  makeSetAllowEmpty(options.allowEmpty);
  zpMake(options.config.c_str(), onFile, onDone, options.encrypt);
  // Ends the status line before anything else is written to standard error; a message or the
  // summary would otherwise land on the same line as the bar.
  progress.finish();

  zp_make_result result{};
  makeLastResult(&result);
  // Comes before the tests of result, since without onDone there was no run to judge. The tests
  // after it go from the most specific cause to the general one, so the first match gives the most
  // useful message.
  if (!current.done) return fail("the configuration could not be read again; nothing was made");
  if (result.status == ZP_MAKE_REFUSED || result.status == ZP_MAKE_EMPTY) {
    // fs::remove deletes a folder only when it is empty, so anything already written into it
    // stays, and the error is ignored.
    if (!releaseFolderExisted) fs::remove(pathOf(releaseFolder), ignored);  // only while empty
    return fail(std::string("refused: ") + result.refused +
                    (result.status == ZP_MAKE_EMPTY ? "; give --allow-empty to publish it" : "") +
                    "; nothing was made",
                kExitUsage);
  }
  // result.refused carries the text for one file. With 3 failed files the message adds "and 2 more
  // files", and with 1 it adds nothing.
  if (result.failed_files > 0) {
    return fail(std::string(result.refused) + (result.failed_files > 1 ? " (and " +
                std::to_string(result.failed_files - 1) + " more files, named in the maker's log)"
                : "") + "; no release database was written");
  }
  if (!result.release_database) {
    return fail("the release database " + releaseFolder + manifest.remote +
                    " was not written (is the output folder writable, the disk full?)",
                kExitNotWritable);
  }
  // Two causes are told apart: no Require name in the configuration, which ends with the general
  // failure code, and an archive that has a name but was not written, which ends with
  // kExitNotWritable.
  if (result.any_required && !result.required_archive) {
    if (manifest.require.empty()) {
      return fail("files are required but the configuration " + options.config +
                  " has no \"Require\" Pair, so the release " + releaseFolder +
                  " has no required-files archive");
    }
    return fail("the required-files archive " + releaseFolder + manifest.require +
                    " was not written (is the output folder writable, the disk full?)",
                kExitNotWritable);
  }
  // Catches a status other than success that none of the tests above explained, so that no such
  // release goes on to the manifest.
  if (result.status != ZP_MAKE_OK) return fail("the release " + releaseFolder + " is incomplete");
  if (!quiet) {
    std::fprintf(stderr, "zpmake: %lld files, %s of packages from %s\n",
                 static_cast<long long>(result.files),
                 Progress::formatBytes(static_cast<double>(result.package_bytes)).c_str(),
                 Progress::formatBytes(static_cast<double>(result.source_bytes)).c_str());
  }

  // Done only after the release passed the tests above, so update.xml is not rewritten for a
  // release that failed them.
  if (options.manifest) {
    if (!makeWriteManifest(options.config.c_str(), options.baseUrl.c_str())) {
      return fail("cannot write the manifest " + output + "update.xml", kExitNotWritable);
    }
    if (!quiet) std::fprintf(stderr, "zpmake: manifest %supdate.xml\n", output.c_str());
  }
  // Must follow the manifest, because the statement vouches for update.xml as it now stands.
  // parseArguments has made sure that --sign comes with --manifest.
  if (!options.signKeys.empty()) {
    std::vector<const char*> keys;
    // These pointers refer to the strings in options.signKeys, which must stay unchanged until
    // makeWriteStatement returns.
    for (const std::string& key : options.signKeys) keys.push_back(key.c_str());
    if (!makeWriteStatement(options.config.c_str(), keys.data(), static_cast<int>(keys.size()),
                            options.expiresDays)) {
      return fail("cannot write the signed statement " + output +
                  "release.json (the cause is in the maker's log)", kExitNotWritable);
    }
    if (!quiet) {
      std::fprintf(stderr, "zpmake: signed statement %srelease.json (%zu key%s, expires in %d days)\n",
                   output.c_str(), keys.size(), keys.size() == 1 ? "" : "s", options.expiresDays);
    }
  }
  std::printf("%s\n", releaseFolder.c_str());
  return kExitOk;
}
