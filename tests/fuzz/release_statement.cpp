// The signed release statement, the package list and the trusted-key list on any bytes. What a
// reader accepts must be exactly what its writer would make of the result: a statement written
// again and signed verifies and reads back to the same fields, a package list written again reads
// back to the same pairs, and no text passes for a trusted key unless it is one.
#include <string>

#include "engine/common/statement.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using engine::common::FileSeal;
using engine::common::Statement;

bool sameSeal(const FileSeal& a, const FileSeal& b) {
  return a.name == b.name && a.sha256 == b.sha256 && a.size == b.size;
}

bool sameStatement(const Statement& a, const Statement& b) {
  return a.release == b.release && a.counter == b.counter && a.expires == b.expires &&
         sameSeal(a.manifest, b.manifest) && sameSeal(a.database, b.database) &&
         sameSeal(a.archive, b.archive) && sameSeal(a.packages, b.packages);
}

bool lowerHex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One key pair for the whole run, to sign what the reader accepted.
struct FixedKey {
  zp::PublicKey pub{};
  zp::SecretKey secret{};
  FixedKey() { FUZZ_CHECK(zp::generateKeyPair(&pub, &secret)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FixedKey key;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Statement read, verified;
  std::string why;
  if (engine::common::readStatement(text, &read, &why)) {
    for (const FileSeal* seal : {&read.manifest, &read.database, &read.packages})
      FUZZ_CHECK(seal->size >= 0 && lowerHex(seal->sha256));
    FUZZ_CHECK(!read.archive.present() || lowerHex(read.archive.sha256));
    FUZZ_CHECK(read.counter >= 0 && read.expires >= 0);
    std::string again;
    if (engine::common::writeSignedStatement(read, {key.secret}, &again, &why)) {
      Statement back;
      FUZZ_CHECK(engine::common::verifyStatement(again, {key.pub}, &back, &why));
      FUZZ_CHECK(sameStatement(read, back));
    }
  } else {
    FUZZ_CHECK(!why.empty());
  }
  // A statement no trusted key signed never verifies, and one that verifies reads the same.
  if (engine::common::verifyStatement(text, {key.pub}, &verified, &why)) {
    FUZZ_CHECK(engine::common::readStatement(text, &read, &why));
    FUZZ_CHECK(sameStatement(read, verified));
  }

  std::unordered_map<std::string, std::string> list;
  if (engine::common::parsePackageList(text, &list, &why)) {
    std::vector<std::pair<std::string, std::string>> pairs(list.begin(), list.end());
    std::unordered_map<std::string, std::string> back;
    FUZZ_CHECK(engine::common::parsePackageList(engine::common::packageListText(pairs), &back, &why));
    FUZZ_CHECK(back == list);
    for (const auto& [md5, sha256] : list) {
      FUZZ_CHECK(md5.size() == 32 && md5.find_first_not_of("0123456789ABCDEF") == std::string::npos);
      FUZZ_CHECK(lowerHex(sha256));
    }
  }

  std::vector<zp::PublicKey> keys;
  if (engine::common::parseKeyList(text, &keys, &why)) {
    size_t parts = 1;
    for (char c : text) parts += c == ',';
    FUZZ_CHECK(keys.size() <= parts);
    for (const zp::PublicKey& k : keys) {
      const std::string encoded = zp::base64Encode(k.data(), k.size());
      FUZZ_CHECK(text.find(encoded) != std::string_view::npos);
    }
  }
  return 0;
}
