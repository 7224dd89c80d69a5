// The publisher's side of signed releases: key pairs, the package list of a release and the
// signed statement beside update.xml.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/statement.h"
#include "engine/make/run.h"
#include "platform/file_system.h"
#include "runtime/crypto.h"
#include "runtime/file_kit.h"

namespace engine::make {
namespace {

using common::FileSeal;
using common::Statement;

// The leading '#' makes readSecretKey pass over this line, and the newline puts the encoded key on
// a line of its own.
constexpr const char* kKeyHeader = "# Ed25519 secret key of a release publisher: keep it offline\n";

// An empty folder stays empty, so writeStatementOf can still tell that Output is missing; "out"
// becomes "out/" and "out/" stays as it is.
std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The value is copied into a string, which lets writeStatementOf release the configuration and go
// on using what it read.
std::string setting(const zp_config& config, const char* key) {
  const char* value = common::configValue(&config, key);
  return value != nullptr ? value : "";
}

// A key file is small; a larger one is not ours.
bool readSmallFile(const std::string& path, std::string* text) {
  return zp::readWholeFile(path, text) && text->size() <= 4096;
}

// Only the first line that is neither empty nor a '#' comment is tried as the key. If it does not
// decode, the file is refused even when a later line would.
bool readSecretKey(const std::string& path, zp::SecretKey* key, std::string* why) {
  std::string text;
  if (!readSmallFile(path, &text)) {
    *why = "cannot read the secret key " + path + ": " + std::strerror(errno);
    return false;
  }
  std::istringstream lines(text);
  bool read = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    read = zp::base64Decode(line, key->data(), key->size());
    break;
  }
  zp::wipe(text.data(), text.size());
  if (!read) *why = path + " is not a secret key made by zpmake --keygen";
  return read;
}

// The seal records the bare name; the folder serves only to find the file, so the publisher's
// local paths stay out of the statement.
bool sealFile(const std::string& folder, const std::string& name, FileSeal* seal,
              std::string* why) {
  seal->name = name;
  if (!zp::sha256OfFile(folder + name, &seal->sha256, &seal->size)) {
    *why = "cannot read " + folder + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// 32 hexadecimal digits of either case and ".pkg" make 36 characters. The length is checked first
// because the comparison at offset 32 would otherwise read past a shorter name.
bool isPackageName(const char* name) {
  size_t n = std::strlen(name);
  if (n != 36 || std::strcmp(name + 32, ".pkg") != 0) return false;
  for (size_t i = 0; i < 32; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Every package of the release folder, by MD5 and SHA-256.
bool listPackages(const std::string& releaseFolder,
                  std::vector<std::pair<std::string, std::string>>* packages, std::string* why) {
  // Keeps a package's read failure apart from the listing's own result; the list counts as
  // complete only when both hold.
  bool read = true;
  bool listed = platformListFolder(releaseFolder, [&](const char* name, PlatformFileKind) {
    if (!isPackageName(name)) return true;
    std::string digest;
    int64_t size = 0;
    if (!zp::sha256OfFile(releaseFolder + name, &digest, &size)) {
      *why = "cannot read the package " + releaseFolder + name + ": " + std::strerror(errno);
      read = false;
      return false;
    }
    std::string md5(name, 32);
    // The list carries the digest in upper case whatever the case of the file name; the file
    // itself was read above under the name as found.
    for (char& c : md5) c = char(std::toupper(static_cast<unsigned char>(c)));
    packages->emplace_back(md5, digest);
    return true;
  });
  if (!listed) *why = "cannot list " + releaseFolder + ": " + std::strerror(errno);
  return listed && read;
}

// The steps are chained, so the first one that fails ends the work, and success is reported only
// after the commit.
bool writeWhole(const std::string& path, const std::string& text, std::string* why) {
  zp::AtomicFile file;
  if (!file.open(path, 0644) || !file.write(text.data(), text.size()) ||
      file.commit() != zp::AtomicFile::Outcome::kOk) {
    int error = file.error() != 0 ? file.error() : errno;
    *why = "cannot write " + path + ": " + std::strerror(error);
    return false;
  }
  return true;
}

// The counter of the statement an earlier publication left in the Output folder, 0 when none.
int64_t previousCounter(const std::string& output) {
  // A statement that is absent, larger than 4096 bytes or unreadable gives 0, which leaves the new
  // counter to the clock alone.
  std::string text;
  if (!readSmallFile(output + common::kStatementName, &text)) return 0;
  Statement earlier;
  std::string ignored;
  return common::readStatement(text, &earlier, &ignored) ? earlier.counter : 0;
}

// Everything that can be refused cheaply comes first: the make result, the keys, the Output
// folder. The package list must be written before the statement, which carries its digest, and
// release.json comes last, so a failure on the way leaves the earlier release.json untouched.
bool writeStatementOf(MakeRun& run, const char* configPath,
                      const std::vector<std::string>& keyPaths, int expiresDays,
                      std::string* why) {
  const std::string version = run.result.version;
  if (version.empty() || run.result.status != ZP_MAKE_OK) {
    *why = "no release was made";
    return false;
  }
  if (keyPaths.empty()) {
    *why = "no secret key was given";
    return false;
  }
  // Sized once and filled in place: growing the vector would move the keys and leave copies behind
  // that Wiper does not reach.
  std::vector<zp::SecretKey> keys(keyPaths.size());
  // Declared after the keys and so destroyed before them, it wipes them on every return below,
  // early failures included.
  struct Wiper {
    std::vector<zp::SecretKey>& keys;
    ~Wiper() {
      for (zp::SecretKey& key : keys) zp::wipe(key.data(), key.size());
    }
  } wiper{keys};
  for (size_t i = 0; i < keyPaths.size(); ++i) {
    if (!readSecretKey(keyPaths[i], &keys[i], why)) return false;
  }

  zp_config config{};
  common::loadConfigFile(&config, configPath);
  const std::string output = withSlash(setting(config, "Output"));
  const std::string remote = setting(config, "Remote");
  const std::string require = setting(config, "Require");
  common::releaseConfig(&config);
  if (output.empty()) {
    *why = "the configuration names no Output folder";
    return false;
  }
  const std::string releaseFolder = output + version + "/";

  Statement statement;
  statement.release = version;
  // One clock reading serves both counter and expiry. If the earlier counter is 1000 and the clock
  // also says 1000, the new counter is 1001; if the clock says 5000, it is 5000.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The publication time keeps the counter growing even when the Output folder was lost; the
  // earlier statement's counter keeps it growing when two publications share a second.
  statement.counter = std::max(previousCounter(output) + 1, now);
  // 30 days add 2,592,000 seconds. The days are widened before multiplying because a 32-bit
  // product would overflow from 24,856 days on.
  statement.expires = now + int64_t{expiresDays} * 86400;
  // update.xml lies in the Output folder itself and has to be there already, so writeManifest runs
  // before this; the database is read from the version's own folder.
  if (!sealFile(output, "update.xml", &statement.manifest, why) ||
      !sealFile(releaseFolder, remote, &statement.database, why)) {
    return false;
  }
  if (run.result.required_archive && !sealFile(releaseFolder, require, &statement.archive, why))
    return false;

  std::vector<std::pair<std::string, std::string>> packages;
  if (!listPackages(releaseFolder, &packages, why)) return false;
  const std::string list = common::packageListText(packages);
  if (!writeWhole(releaseFolder + common::kPackageListName, list, why)) return false;
  statement.packages.name = common::kPackageListName;
  // Hashed from the same string that was just written, so digest and size describe exactly those
  // bytes without reading the file back.
  statement.packages.sha256 = zp::sha256Hex(list);
  statement.packages.size = static_cast<int64_t>(list.size());

  std::string text;
  if (!common::writeSignedStatement(statement, keys, &text, why)) return false;
  return writeWhole(output + common::kStatementName, text, why);
}

}  // namespace

bool writeStatement(MakeRun& run, const char* configPath, const std::vector<std::string>& keyPaths,
                    int expiresDays) {
  // Opened before the work so that the failure line has somewhere to go, and closed on return.
  MakeLogScope log(run);
  std::string why;
  if (!writeStatementOf(run, configPath, keyPaths, expiresDays, &why)) {
    run.log.line("make: release.json not written: %s\n", why.c_str());
    return false;
  }
  return true;
}

int generateKey(const char* secretPath, std::string* publicText) {
  zp::PublicKey publicKey{};
  zp::SecretKey secretKey{};
  if (!zp::generateKeyPair(&publicKey, &secretKey)) return EIO;
  std::string text = std::string(kKeyHeader) +
                     zp::base64Encode(secretKey.data(), secretKey.size()) + "\n";
  zp::wipe(secretKey.data(), secretKey.size());
  // Never over an existing key (a lost key strands every installation that trusts it), and
  // readable by its owner alone from the first byte.
  const unsigned flags = kPlatformWrite | kPlatformCreate | kPlatformExclusive | kPlatformNoFollow;
  int fd = platformOpen(secretPath, flags, 0600);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    const char* p = text.data();
    size_t left = text.size();
    // write may take only part of the text: with 100 bytes left and 60 taken, the next turn writes
    // the remaining 40. An interrupted call is repeated, and a result of 0 becomes EIO so that the
    // loop cannot spin.
    while (left > 0 && error == 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : EIO;
      else p += n, left -= size_t(n);
    }
    // Whatever the umask said (Windows: the folder's permissions are the file's).
    if (error == 0 && !platformSetDescriptorMode(fd, 0600)) error = errno;
    if (error == 0 && !platformFlush(fd)) error = errno;
    // The descriptor is closed whatever happened before, but a close error is reported only when
    // no earlier error is there to keep.
    if (::close(fd) != 0 && error == 0) error = errno;
    // Reached only when this call created the file, so a key that was already there, which makes
    // the open fail, is never removed.
    if (error != 0) (void)platformRemoveFile(secretPath);
  }
  zp::wipe(text.data(), text.size());
  if (error == 0) *publicText = zp::base64Encode(publicKey.data(), publicKey.size());
  return error;
}

}  // namespace engine::make
