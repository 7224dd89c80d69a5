// The signed release statement "release.json": what a publisher vouches for in one publication
// of a release, so that an installation takes only files its publisher made.
//
// It sits beside "update.xml" and holds, under "signed", the release name, a counter that grows
// with every publication into the same Output folder, an expiry time, and the SHA-256 and size of
// update.xml, of the release database, of the required-files archive and of the package list
// ("packages.sha256" in the release folder: one line "MD5 SHA-256" per package). Under
// "signatures" each entry is an Ed25519 public key and its signature of the signed bytes: a fixed
// context line followed by the "signed" object as compact JSON with its keys in order. A reader
// checks the signature over the object it parsed, re-serialized, and then uses only that object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/crypto.h"

namespace engine::common {

inline constexpr const char* kStatementName = "release.json";
inline constexpr const char* kPackageListName = "packages.sha256";
// A statement holds a handful of digests; anything longer is not one.
inline constexpr int64_t kStatementBytes = int64_t{1} << 20;
// Clocks of publishers and players disagree by this much without a release looking expired.
inline constexpr int64_t kClockSkewSeconds = 300;
// At most this many signatures are looked at: one per key in a rotation, with room to spare.
inline constexpr size_t kMaxSignatures = 16;

// One file the statement vouches for; size -1 when the release has no such file.
struct FileSeal {
  std::string name;
  std::string sha256;  // lower-case hex
  int64_t size = -1;
  bool present() const { return size >= 0; }
};

struct Statement {
  std::string release;  // "publishVersion"
  int64_t counter = 0;
  int64_t expires = 0;  // seconds since 1970
  FileSeal manifest;    // update.xml, beside the statement
  FileSeal database;    // the release database, in the release folder
  FileSeal archive;     // the required-files archive, in the release folder
  FileSeal packages;    // the package list, in the release folder
};

// The whole release.json text: the statement signed by every key given. false (why said) when
// a text of the statement is no valid UTF-8 or a signature cannot be made.
bool writeSignedStatement(const Statement& statement, const std::vector<zp::SecretKey>& keys,
                          std::string* text, std::string* why);

// Reads text as a statement and checks that one of its signatures is by a trusted key. false
// with why (a few words) when it is no statement, or no trusted key signed it.
bool verifyStatement(std::string_view text, const std::vector<zp::PublicKey>& trusted,
                     Statement* statement, std::string* why);

// Reads a statement without looking at its signatures: the installation's own copy of the last
// one it accepted. false when text is no statement.
bool readStatement(std::string_view text, Statement* statement, std::string* why);

// The package list: "MD5 SHA-256\n" per package, MD5 in upper case, in the order of MD5.
std::string packageListText(const std::vector<std::pair<std::string, std::string>>& packages);
// Reads a package list into md5 (upper case) -> SHA-256 (lower case). false with why on any line
// that is not such a pair, or an MD5 given twice with two digests.
bool parsePackageList(std::string_view text, std::unordered_map<std::string, std::string>* list,
                      std::string* why);

// Public keys as base64 texts separated by commas (blanks around each allowed). false with why
// for a text that is not one; an empty text gives no key.
bool parseKeyList(std::string_view text, std::vector<zp::PublicKey>* keys, std::string* why);

// "2026-12-19 15:30:00 UTC"
std::string utcText(int64_t seconds);

}  // namespace engine::common
