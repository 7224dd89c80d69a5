// The signed release statement: what a signature covers, which keys count, and what a hostile
// or damaged statement, package list or key list is refused for.
#include "engine/common/statement.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace {

using engine::common::Statement;

// A fresh pair for each object, so two of them in one test stand for different signers.
struct KeyPair {
  zp::PublicKey pub{};
  zp::SecretKey secret{};
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  KeyPair() { EXPECT_TRUE(zp::generateKeyPair(&pub, &secret)); }
};

// A complete statement with no archive, since that part is optional. The digests are only 64
// letters of the right form and belong to no real file.
Statement sample() {
  Statement s;
  s.release = "r2";
  s.counter = 7;
  s.expires = 2000000000;
  s.manifest = {"", std::string(64, 'a'), 500};
  s.database = {"package.db", std::string(64, 'b'), 20480};
  s.packages = {"packages.sha256", std::string(64, 'c'), 294};
  return s;
}

// Signs with each key in the order given, so the first key's signature is entry 0 of the
// signatures. One of the edits below depends on that order.
std::string signedBy(const Statement& s, const std::vector<zp::SecretKey>& keys) {
  std::string text, why;
  EXPECT_TRUE(engine::common::writeSignedStatement(s, keys, &text, &why)) << why;
  return text;
}

TEST(StatementTest, SignedStatementReadsBackWhole) {
  KeyPair key;
  Statement s = sample();
  s.archive = {"require.pak", std::string(64, 'd'), 37};
  Statement read;
  std::string why;
  ASSERT_TRUE(engine::common::verifyStatement(signedBy(s, {key.secret}), {key.pub}, &read, &why))
      << why;
  EXPECT_EQ("r2", read.release);
  EXPECT_EQ(7, read.counter);
  EXPECT_EQ(2000000000, read.expires);
  EXPECT_EQ(std::string(64, 'a'), read.manifest.sha256);
  EXPECT_EQ(500, read.manifest.size);
  EXPECT_EQ("package.db", read.database.name);
  EXPECT_EQ("require.pak", read.archive.name);
  EXPECT_EQ(37, read.archive.size);
  EXPECT_EQ(294, read.packages.size);

  // Without an archive the seal is absent, not empty.
  ASSERT_TRUE(engine::common::verifyStatement(signedBy(sample(), {key.secret}), {key.pub}, &read,
                                              &why));
  // The earlier read left an archive in this same object, so this also shows that reading replaces
  // the old content.
  EXPECT_FALSE(read.archive.present());
}

// Each edit of a signed statement, or a signature by any key but a trusted one, is refused; a
// statement signed by an old and a new key is taken by clients that trust either.
TEST(StatementTest, OnlyAnUneditedStatementOfATrustedKeyIsTaken) {
  KeyPair oldKey, newKey, stranger;
  const std::string both = signedBy(sample(), {oldKey.secret, newKey.secret});
  Statement read;
  std::string why;
  EXPECT_TRUE(engine::common::verifyStatement(both, {oldKey.pub}, &read, &why)) << why;
  EXPECT_TRUE(engine::common::verifyStatement(both, {newKey.pub}, &read, &why)) << why;
  EXPECT_FALSE(engine::common::verifyStatement(both, {stranger.pub}, &read, &why));
  EXPECT_EQ("no trusted key signed it", why);

  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> edit;
  };
  const Case cases[] = {
      {"counter", [](nlohmann::json& d) { d["signed"]["counter"] = 99; }},
      {"expiry", [](nlohmann::json& d) { d["signed"]["expires"] = 2100000000; }},
      {"manifest digest",
       [](nlohmann::json& d) { d["signed"]["files"]["update.xml"]["sha256"] = std::string(64, 'e'); }},
      {"database name",
       [](nlohmann::json& d) { d["signed"]["files"]["database"]["name"] = "other.db"; }},
      {"added field", [](nlohmann::json& d) { d["signed"]["extra"] = 1; }},
      {"signature of the other key under this key's name",
       [](nlohmann::json& d) { d["signatures"][0]["signature"] = d["signatures"][1]["signature"]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits its own copy, so no edit carries over into the next.
    nlohmann::json document = nlohmann::json::parse(both);
    c.edit(document);
    // Only the old key is trusted here. In the last case the new key's own entry is still valid,
    // so trusting both keys would let the statement pass and hide the swapped signature.
    EXPECT_FALSE(engine::common::verifyStatement(document.dump(), {oldKey.pub}, &read, &why));
  }
  // Reformatting is no edit: the signature covers the statement, not its layout.
  EXPECT_TRUE(engine::common::verifyStatement(nlohmann::json::parse(both).dump(8), {oldKey.pub},
                                              &read, &why));
}

TEST(StatementTest, MalformedStatementsAreRefusedWithAReason) {
  KeyPair key;
  nlohmann::json good = nlohmann::json::parse(signedBy(sample(), {key.secret}));
  // Removes one top-level member from a copy and leaves the good document unchanged for the next
  // call.
  auto without = [&good](const char* member) {
    nlohmann::json d = good;
    d.erase(member);
    return d.dump();
  };
  struct Case {
    std::string text;
    const char* why;
  };
  // The deeply nested brackets must end in an ordinary refusal and not exhaust the stack. The last
  // text but two is one byte over the limit and made of spaces, which are not JSON either, so its
  // reason shows that the length is checked first.
  const Case cases[] = {
      {"", "it is not JSON"},
      {"<html>404</html>", "it is not JSON"},
      {"[1,2]", "it is not JSON"},
      {std::string(100000, '[') + std::string(100000, ']'), "it is not JSON"},
      {std::string(engine::common::kStatementBytes + 1, ' '), "it is longer than a statement can be"},
      {without("signatures"), "it carries no signature"},
      {without("signed"), "it has no signed statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Statement read;
    std::string why;
    EXPECT_FALSE(engine::common::verifyStatement(c.text, {key.pub}, &read, &why));
    EXPECT_EQ(c.why, why);
  }

  // A statement of a later format, correctly signed, is still not read as this one.
  Statement s = sample();
  std::string text = signedBy(s, {key.secret});
  nlohmann::json d = nlohmann::json::parse(text);
  Statement read;
  std::string why;
  d["signed"]["format"] = 2;
  // Calls readStatement directly, because the edits break the signature and verifyStatement would
  // refuse the document whatever its fields held.
  EXPECT_FALSE(engine::common::readStatement(d.dump(), &read, &why));
  EXPECT_NE(std::string::npos, why.find("format 2")) << why;
  // The format is put back first, so that the counter is the only thing wrong in the next check.
  // The counter is restored below for the same reason.
  d["signed"]["format"] = 1;
  d["signed"]["counter"] = -1;
  EXPECT_FALSE(engine::common::readStatement(d.dump(), &read, &why));
  d["signed"]["counter"] = 1;
  // Two digits where a SHA-256 takes 64.
  d["signed"]["files"]["database"]["sha256"] = "00";
  EXPECT_FALSE(engine::common::readStatement(d.dump(), &read, &why));
  EXPECT_EQ("its entry for database is malformed", why);
}

TEST(StatementTest, PackageListsAndKeyLists) {
  const std::string a(32, 'A'), sa(64, 'a'), b(32, 'B'), sb(64, 'b');
  // Given as b, a, a, the list comes out as a, b: sorted, with the exact duplicate written once.
  const std::string text = engine::common::packageListText({{b, sb}, {a, sa}, {a, sa}});
  EXPECT_EQ(a + " " + sa + "\n" + b + " " + sb + "\n", text);
  std::unordered_map<std::string, std::string> list;
  std::string why;
  ASSERT_TRUE(engine::common::parsePackageList(text, &list, &why)) << why;
  EXPECT_EQ(2u, list.size());
  EXPECT_EQ(sb, list[b]);

  struct Case {
    std::string text;
    const char* why;
  };
  // A missing final newline is refused, which catches a list that was cut off. One package with
  // two different digests is refused as well, since neither could be preferred.
  const Case bad[] = {
      {a + " " + sa, "line 1 does not end"},
      {a + " " + sa + "\n" + a + sa + "\n", "line 2 is not an MD5 and a SHA-256"},
      {"../etc/passwd " + sa + "\n", "line 1 is not an MD5 and a SHA-256"},
      {a + " " + sa + "\n" + a + " " + sb + "\n", "is listed with two digests"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    std::unordered_map<std::string, std::string> l;
    EXPECT_FALSE(engine::common::parsePackageList(c.text, &l, &why));
    // The reason may say more than the expected words, so they are only searched for.
    EXPECT_NE(std::string::npos, why.find(c.why)) << why;
  }

  KeyPair one, two;
  const std::string t1 = zp::base64Encode(one.pub.data(), one.pub.size());
  const std::string t2 = zp::base64Encode(two.pub.data(), two.pub.size());
  std::vector<zp::PublicKey> keys;
  // Spaces, commas and a newline separate keys, and the empty entries between commas are skipped.
  // The order is kept, as the check of the second key shows.
  ASSERT_TRUE(engine::common::parseKeyList(" " + t1 + " ,," + t2 + "\n", &keys, &why)) << why;
  ASSERT_EQ(2u, keys.size());
  EXPECT_EQ(two.pub, keys[1]);
  keys.clear();
  // An empty text is a valid list of no keys, not an error.
  EXPECT_TRUE(engine::common::parseKeyList("", &keys, &why));
  EXPECT_TRUE(keys.empty());
  // A key cut short, a secret key given by mistake, or a key spelt with stray bits after its
  // last byte (the decoder would take it, and one key would have many spellings) is refused.
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string stray = t1;
  // A 32-byte key takes 43 base64 characters and one '='. Those characters carry 258 bits, two
  // more than needed, so the last one, at index 42, ends in two zero bits. Setting the lowest
  // changes the spelling but not the bytes: an 'A' would become a 'B'.
  stray[42] = alphabet[alphabet.find(stray[42]) | 1];
  // The first 40 characters decode to just 30 bytes. The second text starts with a good key, so a
  // single wrong entry is enough to refuse the list.
  for (const std::string& wrong :
       {t1.substr(0, 40), t1 + "," + zp::base64Encode(one.secret.data(), 64), stray}) {
    EXPECT_FALSE(engine::common::parseKeyList(wrong, &keys, &why));
    EXPECT_NE(std::string::npos, why.find("is not a base64 Ed25519 public key")) << why;
  }
}

}  // namespace
