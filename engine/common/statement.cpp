/*
 * Builds, signs, reads and checks the release statement, along with the two plain-text lists that
 * go with it: package digests and trusted keys. Writing turns a Statement into a JSON object,
 * signs its compact bytes with each key and stores object and signatures side by side. Verifying
 * parses the text, serializes the parsed object again to get the same bytes, looks for a trusted
 * key's signature over them, and only then fills the Statement. Reading without verification
 * shares the parsing and field checks but skips the signatures. Failures return false with a short
 * reason in why.
 */
#include "engine/common/statement.h"

#include <algorithm>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_system.h"

namespace engine::common {
namespace {

using nlohmann::json;

// Written by statementObject and required by readSigned, which refuses every other value; a
// changed number makes existing statements unreadable here.
constexpr int kFormat = 1;
// Signed bytes start with this line, so a signature over a statement can never be taken for one
// over anything else a key might sign.
constexpr std::string_view kContext = "zephane release statement 1\n";
// Far deeper than a statement is; keeps a hostile text from taking the stack.
constexpr int kMaxDepth = 32;

// Deepest nesting of objects and arrays outside strings.
bool nestsTooDeep(std::string_view text) {
  // Brackets inside strings must not count, so quotes and escapes are tracked: in "a\"[" the
  // escaped quote does not end the string and the bracket is skipped. 32 open levels pass, the
  // 33rd returns true.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// The object's member key as a whole number from 0, or false.
bool readCount(const json& object, const char* key, int64_t* value) {
  // Floats such as 1.0 are refused, as is a missing member, and *value is written only on success.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  // The parser holds 9223372036854775808 as unsigned, and it does not fit int64_t; the check keeps
  // the converted value from being used.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  if (v < 0) return false;
  *value = v;
  return true;
}

bool readText(const json& object, const char* key, std::string* value) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  *value = it->get<std::string>();
  return true;
}

// The manifest's seal is written without a name, since its role "update.xml" already is the file
// name; the other seals carry theirs.
json sealObject(const FileSeal& seal, bool named) {
  json object = {{"sha256", seal.sha256}, {"size", seal.size}};
  if (named) object["name"] = seal.name;
  return object;
}

// One seal of "files"; a seal that is optional may be missing (size -1 then).
bool readSeal(const json& files, const char* role, bool named, bool optional, FileSeal* seal,
              std::string* why) {
  auto it = files.find(role);
  if (it == files.end()) {
    // *seal is left as it was, so the caller must pass a fresh one for size to be -1; readSigned
    // resets the whole statement first.
    if (optional) return true;
    *why = std::string("it vouches for no ") + role;
    return false;
  }
  std::string digest;
  if (!it->is_object() || !readText(*it, "sha256", &digest) || !zp::isSha256Text(digest) ||
      !readCount(*it, "size", &seal->size) || (named && !readText(*it, "name", &seal->name))) {
    *why = std::string("its entry for ") + role + " is malformed";
    // The size may already have been read when the name turns out to be bad; without this reset
    // present() would report a file whose entry was refused.
    seal->size = -1;
    return false;
  }
  // Hex digits are accepted in either case, but FileSeal promises lower case, so later comparisons
  // can be plain string equality.
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  seal->sha256 = digest;
  return true;
}

json statementObject(const Statement& s) {
  json files = {{"update.xml", sealObject(s.manifest, false)},
                {"database", sealObject(s.database, true)},
                {"packages", sealObject(s.packages, true)}};
  // An absent archive is left out entirely rather than written with size -1, which readCount would
  // refuse on reading.
  if (s.archive.present()) files["archive"] = sealObject(s.archive, true);
  return {{"format", kFormat},   {"release", s.release}, {"counter", s.counter},
          {"expires", s.expires}, {"files", files}};
}

// The bytes a signature covers; throws json's type_error for a text that is no valid UTF-8.
std::string signedBytes(const json& object) {
  // Signer and verifier must both get their bytes here. json keeps object keys sorted and this
  // dump adds no whitespace, so the indentation of the stored file does not matter, but any change
  // to the dump arguments or the context line invalidates existing signatures.
  return std::string(kContext) + object.dump(-1, ' ', false, json::error_handler_t::strict);
}

// Reads the "signed" object of a parsed release.json into *s.
bool readSigned(const json& object, Statement* s, std::string* why) {
  *s = Statement();
  int64_t format = 0;
  if (!object.is_object() || !readCount(object, "format", &format)) {
    *why = "it has no signed statement";
    return false;
  }
  if (format != kFormat) {
    *why = "its format " + std::to_string(format) + " is not one this program reads";
    return false;
  }
  if (!readText(object, "release", &s->release) || !readCount(object, "counter", &s->counter) ||
      !readCount(object, "expires", &s->expires)) {
    *why = "its release, counter or expiry is missing";
    return false;
  }
  auto files = object.find("files");
  if (files == object.end() || !files->is_object()) {
    *why = "it vouches for no file";
    return false;
  }
  // Stops at the first bad seal, so why names that one. On false *s may be partly filled and must
  // not be used.
  return readSeal(*files, "update.xml", false, false, &s->manifest, why) &&
         readSeal(*files, "database", true, false, &s->database, why) &&
         readSeal(*files, "packages", true, false, &s->packages, why) &&
         readSeal(*files, "archive", true, true, &s->archive, why);
}

bool parseDocument(std::string_view text, json* document, std::string* why) {
  if (text.size() > size_t(kStatementBytes)) {
    *why = "it is longer than a statement can be";
    return false;
  }
  // Must come before json::parse, as the depth limit is meant to hold before the parser sees the
  // text.
  if (nestsTooDeep(text)) {
    *why = "it is not JSON";
    return false;
  }
  *document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document->is_discarded() || !document->is_object()) {
    *why = "it is not JSON";
    return false;
  }
  return true;
}

}  // namespace

bool writeSignedStatement(const Statement& statement, const std::vector<zp::SecretKey>& keys,
                          std::string* text, std::string* why) {
  json object = statementObject(statement);
  std::string message;
  try {
    message = signedBytes(object);
  } catch (const json::type_error&) {
    *why = "the release name is not valid UTF-8";
    return false;
  }
  // An explicit array, so that an empty key list writes [] instead of null; verifyStatement
  // refuses such a statement as carrying no signature.
  json signatures = json::array();
  for (const zp::SecretKey& key : keys) {
    zp::Signature signature{};
    if (!zp::sign(key, message, &signature)) {
      *why = "the signature could not be made";
      return false;
    }
    const zp::PublicKey publicKey = zp::publicKeyOf(key);
    signatures.push_back({{"key", zp::base64Encode(publicKey.data(), publicKey.size())},
                          {"signature", zp::base64Encode(signature.data(), signature.size())}});
  }
  json document = {{"signed", object}, {"signatures", signatures}};
  *text = document.dump(2) + "\n";
  return true;
}

bool readStatement(std::string_view text, Statement* statement, std::string* why) {
  json document;
  if (!parseDocument(text, &document, why)) return false;
  auto object = document.find("signed");
  if (object == document.end()) {
    *why = "it has no signed statement";
    return false;
  }
  return readSigned(*object, statement, why);
}

// Neither counter nor expiry is compared with anything here; the caller gets them in *statement.
// *statement stays untouched until a trusted signature has been found.
bool verifyStatement(std::string_view text, const std::vector<zp::PublicKey>& trusted,
                     Statement* statement, std::string* why) {
  json document;
  if (!parseDocument(text, &document, why)) return false;
  auto object = document.find("signed");
  auto signatures = document.find("signatures");
  if (object == document.end() || !object->is_object()) {
    *why = "it has no signed statement";
    return false;
  }
  if (signatures == document.end() || !signatures->is_array() || signatures->empty()) {
    *why = "it carries no signature";
    return false;
  }
  std::string message;
  try {
    message = signedBytes(*object);
  } catch (const json::type_error&) {
    *why = "it is not valid UTF-8";
    return false;
  }
  bool byTrustedKey = false;
  size_t looked = 0;
  for (const json& entry : *signatures) {
    // Malformed and untrusted entries count too: a good signature in 17th place is not reached.
    if (++looked > kMaxSignatures) break;
    std::string keyText, signatureText;
    zp::PublicKey key{};
    zp::Signature signature{};
    if (!entry.is_object() || !readText(entry, "key", &keyText) ||
        !readText(entry, "signature", &signatureText) ||
        !zp::base64Decode(keyText, key.data(), key.size()) ||
        !zp::base64Decode(signatureText, signature.data(), signature.size()))
      continue;
    // The key in the entry only selects among the trusted ones, and unknown keys are skipped
    // before any signature arithmetic is done.
    if (std::find(trusted.begin(), trusted.end(), key) == trusted.end()) continue;
    if (zp::verify(key, message, signature)) {
      byTrustedKey = true;
      break;
    }
  }
  if (!byTrustedKey) {
    *why = "no trusted key signed it";
    return false;
  }
  return readSigned(*object, statement, why);
}

std::string packageListText(const std::vector<std::pair<std::string, std::string>>& packages) {
  std::vector<std::pair<std::string, std::string>> sorted = packages;
  // Sorting and dropping equal pairs makes the text independent of input order. An MD5 paired with
  // two different digests keeps both lines, which parsePackageList then refuses.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string text;
  // One row is 32 + 1 + 64 + 1 = 98 bytes: MD5, space, SHA-256, newline.
  text.reserve(sorted.size() * 98);
  for (const auto& [md5, sha256] : sorted) text.append(md5).append(" ").append(sha256).append("\n");
  return text;
}

// Entries are added to *list without clearing it, and those before a bad line remain after a
// failure. An empty text is a valid empty list.
bool parsePackageList(std::string_view text, std::unordered_map<std::string, std::string>* list,
                      std::string* why) {
  size_t line = 0;
  while (!text.empty()) {
    ++line;
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      *why = "line " + std::to_string(line) + " does not end";
      return false;
    }
    std::string_view row = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The length test comes first, so that row[32] and the substr calls stay in range. A line
    // ending in "\r\n" is 98 characters long here and is refused.
    if (row.size() != 32 + 1 + 64 || row[32] != ' ' ||
        row.substr(0, 32).find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos ||
        !zp::isSha256Text(row.substr(33))) {
      *why = "line " + std::to_string(line) + " is not an MD5 and a SHA-256";
      return false;
    }
    std::string md5(row.substr(0, 32)), sha256(row.substr(33));
    // Case is settled before the insert, so the same MD5 in upper and lower case meets as one key
    // and a conflicting digest is noticed.
    for (char& c : md5) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : sha256) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto [it, added] = list->emplace(md5, sha256);
    if (!added && it->second != sha256) {
      *why = "package " + md5 + " is listed with two digests";
      return false;
    }
  }
  return true;
}

bool parseKeyList(std::string_view text, std::vector<zp::PublicKey>* keys, std::string* why) {
  size_t index = 0;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    // Without a comma the substr above took the whole rest, and emptying text ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    ++index;
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
      part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
      part.remove_suffix(1);
    // Empty parts are skipped but still counted: in "A,,B" a bad B is reported as trusted key 3.
    if (part.empty()) continue;
    zp::PublicKey key{};
    if (!zp::base64Decode(part, key.data(), key.size())) {
      *why = "trusted key " + std::to_string(index) + " (" + std::string(part.substr(0, 60)) +
             ") is not a base64 Ed25519 public key";
      return false;
    }
    keys->push_back(key);
  }
  return true;
}

std::string utcText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[64] = "?";
  // When the time cannot be converted, the "?" set above is what the caller gets.
  if (platformUtcTime(t, &parts)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace engine::common
