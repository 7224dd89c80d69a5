/*
 * Exercises DES in ECB mode, on memory buffers and on files, by three means: fixed answers, the
 * library's own round trips, and the openssl command as a second implementation. Most buffer tests
 * go through crypt(), which turns the library's raw buffer into a vector, with the hex helpers
 * supplying inputs and readable failures. The rules checked throughout are that input is
 * zero-filled to whole 8-byte blocks and that the original length is not recorded, so a round trip
 * can come back longer than it went in.
 */
#include "zephane/des.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane/strings.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits at a time, so "85E8" gives 0x85, 0xE8. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start as a number.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The letters must stay upper case, because the results are compared as text with upper-case
// literals.
std::string toHex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The callers pass the result on as a C string, so a 00 byte in the hex would cut the key short
// there.
std::string keyText(const std::string& hex) {
  Bytes k = fromHex(hex);
  return std::string(k.begin(), k.end());
}

// Runs the library function and takes its buffer over, checking the out length on the way.
Bytes crypt(bool decipher, const Bytes& in, const char* key) {
  int outLen = -1;
  // An exact-size copy lets the address sanitizer catch any read past the input.
  std::vector<unsigned char> exact(in);
  void* out =
      decipher ? zp_decrypt_data(exact.data(), static_cast<int>(exact.size()), &outLen, key, false)
               : zp_encrypt_data(exact.data(), static_cast<int>(exact.size()), &outLen, key, false);
  EXPECT_NE(out, nullptr);
  // EXPECT_NE only records a failure and ASSERT_NE cannot be used in a function that returns a
  // value, so this return keeps a null from being read below.
  if (!out) return {};
  auto* p = static_cast<unsigned char*>(out);
  // The copy must come before zp_free, which ends the life of the library's buffer.
  Bytes result(p, p + outLen);
  zp_free(out);
  return result;
}

// Keeps the low eight bits of each draw. The generator is passed by reference, so adding or
// reordering calls changes the data of later ones.
Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

TEST(DesTest, KnownAnswerVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  // Each plain text is a whole number of blocks, so deciphering must return it exactly. The
  // 24-byte row starts with the block of the row before it and so must start with the same cipher
  // block. The last two keys differ in the low bits of bytes two to eight; both begin with 01, as
  // 00 would end the C string.
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
      {"0123456789ABCDEF", "4E6F77206973207468652074696D6520666F7220616C6C20",
       "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"10316E028C8F3B4A", "0000000000000000", "82DCBAFBDEAB6602"},
      // Parity bits take no part: flipping every low bit of the key changes nothing.
      {"0123456789ABCDEF", "0123456789ABCDEF", "56CC09E7CFDC4CEF"},
      {"0122446688AACCEE", "0123456789ABCDEF", "56CC09E7CFDC4CEF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.plain);
    std::string key = keyText(c.key);
    EXPECT_EQ(c.cipher, toHex(crypt(false, fromHex(c.plain), key.c_str())));
    EXPECT_EQ(c.plain, toHex(crypt(true, fromHex(c.cipher), key.c_str())));
  }
}

TEST(DesTest, KeyIsFirstEightBytesOfKeyStringZeroFilled) {
  // The all-zero key DES answer, reached through NULL, "" and an explicit zero key.
  Bytes zeros(8, 0);
  EXPECT_EQ("8CA64DE9C1B123A7", toHex(crypt(false, zeros, nullptr)));
  EXPECT_EQ("8CA64DE9C1B123A7", toHex(crypt(false, zeros, "")));
  std::mt19937 rng(7);
  Bytes plain = randomBytes(rng, 40);
  EXPECT_EQ(crypt(false, plain, "abcdefgh"), crypt(false, plain, "abcdefghXYZ"));
  // The replaced letter must differ in more than its parity bit: 'h' is 0x68 and 'X' is 0x58,
  // whereas 'i', 0x69, would give the same cipher text as 'h'.
  EXPECT_NE(crypt(false, plain, "abcdefgh"), crypt(false, plain, "abcdefgX"));
}

TEST(DesTest, ZeroFillAndLengths) {
  std::mt19937 rng(1);
  Bytes nine = randomBytes(rng, 9);
  Bytes cipher = crypt(false, nine, "key");
  ASSERT_EQ(16u, cipher.size());
  Bytes back = crypt(true, cipher, "key");
  Bytes want = nine;
  // Nine bytes fill two blocks, so seven zeros follow the original data after deciphering.
  want.resize(16, 0);
  EXPECT_EQ(want, back);

  Bytes sixteen = randomBytes(rng, 16);
  cipher = crypt(false, sixteen, "key");
  // Input that already ends on a block boundary gets no extra padding block.
  EXPECT_EQ(16u, cipher.size());
  EXPECT_EQ(sixteen, crypt(true, cipher, "key"));

  // ECB: equal plain blocks give equal cipher blocks.
  Bytes twice = randomBytes(rng, 8);
  twice.insert(twice.end(), twice.begin(), twice.end());
  cipher = crypt(false, twice, "key");
  EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + 8, cipher.begin() + 8));
}

TEST(DesTest, EmptyInputGivesEmptyBufferAndFlagGivesNull) {
  for (bool decipher : {false, true}) {
    int outLen = -1;
    void* out = decipher ? zp_decrypt_data("", 0, &outLen, "k", false)
                         : zp_encrypt_data("", 0, &outLen, "k", false);
    // A non-null buffer of length zero sets empty input apart from the null that the flag gives;
    // it still has to be freed.
    EXPECT_NE(nullptr, out);
    EXPECT_EQ(0, outLen);
    zp_free(out);

    // An arbitrary start value shows that the length is left unwritten when null is returned.
    outLen = 1234;
    out = decipher ? zp_decrypt_data("12345678", 8, &outLen, "k", true)
                   : zp_encrypt_data("12345678", 8, &outLen, "k", true);
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1234, outLen);
  }
}

TEST(DesTest, PartialLastBlockDecipheredAsZeroFilledWithinBuffers) {
  std::mt19937 rng(3);
  // None of these lengths is a multiple of eight, so each ends in a partial block.
  for (size_t len : {1u, 7u, 12u, 23u}) {
    SCOPED_TRACE(len);
    Bytes damaged = randomBytes(rng, len);
    Bytes got = crypt(true, damaged, "partial");
    // Deciphering keeps the input's length, unlike enciphering, which rounds it up: 12 bytes give
    // 12, the start of the 16 that the filled copy gives.
    ASSERT_EQ(len, got.size());
    Bytes filled = damaged;
    filled.resize((len + 7) / 8 * 8, 0);
    Bytes whole = crypt(true, filled, "partial");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
  }
}

// --- agreement with an independent DES ---

bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

bool openSslDes(const TempDir& tmp, bool decipher, const Bytes& key, const Bytes& in, Bytes* out) {
  writeTextFile(tmp / "in", std::string(in.begin(), in.end()));
  // With -nopad openssl accepts whole blocks only, so callers fill the input first. Single DES
  // sits in the legacy provider, and naming one provider stops the default from loading by itself,
  // hence both.
  std::string command = "openssl enc -des-ecb -nopad " + std::string(decipher ? "-d " : "") +
                        "-K " + toHex(key) + " -provider legacy -provider default -in " +
                        (tmp / "in") + " -out " + (tmp / "out") + " 2>/dev/null";
  if (!runCommand(command)) return false;
  std::string text = readTextFile(tmp / "out");
  out->assign(text.begin(), text.end());
  return true;
}

TEST(DesTest, AgreesWithOpenSslOnRandomInputs) {
  ZP_SKIP_ON_WINDOWS("openssl command (the known answers above hold there too)");
  TempDir tmp;
  Bytes probe;
  // A trial run on one block turns a missing or unsuitable openssl into a skip; after it, a
  // failing command fails the test.
  if (!openSslDes(tmp, false, Bytes(8, 0), Bytes(8, 0), &probe)) {
    GTEST_SKIP() << "openssl with the legacy provider is not available";
  }
  std::mt19937 rng(20261215);
  const char* keys[] = {"", "k3y", "8charkey", "twelve chars"};
  for (const char* keyString : keys) {
    Bytes key(8, 0);
    // Builds the key bytes openssl needs from the key string: "k3y" becomes 6B 33 79 and five
    // zeros, "twelve chars" is cut to "twelve c".
    for (size_t i = 0; i < 8 && keyString[i]; ++i)
      key[i] = static_cast<unsigned char>(keyString[i]);
    for (size_t len : {1u, 8u, 13u, 64u, 1000u}) {
      SCOPED_TRACE(std::string("key '") + keyString + "' length " + std::to_string(len));
      Bytes plain = randomBytes(rng, len);
      Bytes ours = crypt(false, plain, keyString);
      Bytes filled = plain;
      filled.resize((len + 7) / 8 * 8, 0);
      Bytes theirs;
      ASSERT_TRUE(openSslDes(tmp, false, key, filled, &theirs));
      EXPECT_EQ(toHex(theirs), toHex(ours));

      // Without padding to verify, random whole blocks are valid cipher text, so deciphering is
      // compared without relying on enciphering.
      Bytes cipher = randomBytes(rng, filled.size());
      ASSERT_TRUE(openSslDes(tmp, true, key, cipher, &theirs));
      EXPECT_EQ(toHex(theirs), toHex(crypt(true, cipher, keyString)));
    }
  }
}

// --- files ---

TEST(DesTest, FileRoundTripMakesFolders) {
  TempDir tmp;
  std::string plain = "a package database of thirty-seven b.";
  ASSERT_TRUE(writeTextFile(tmp / "plain.db", plain));
  ASSERT_TRUE(zp_encrypt_file((tmp / "plain.db").c_str(), (tmp / "a/b/cipher.db").c_str(),
                              "718305573", false));
  std::string cipher = readTextFile(tmp / "a/b/cipher.db");
  // The 37 bytes round up to 40, which is why three zeros follow the text when it is read back.
  EXPECT_EQ(40u, cipher.size());
  ASSERT_TRUE(zp_decrypt_file((tmp / "a/b/cipher.db").c_str(), (tmp / "c/back.db").c_str(),
                              "718305573", false));
  EXPECT_EQ(plain + std::string(3, '\0'), readTextFile(tmp / "c/back.db"));
}

TEST(DesTest, FileEdgeCases) {
  TempDir tmp;
  // A missing source: false, nothing written.
  EXPECT_FALSE(zp_encrypt_file((tmp / "missing").c_str(), (tmp / "out1").c_str(), "k", false));
  EXPECT_FALSE(zp_decrypt_file((tmp / "missing").c_str(), (tmp / "out2").c_str(), "k", false));
  EXPECT_FALSE(fileExists(tmp / "out1"));
  EXPECT_FALSE(fileExists(tmp / "out2"));

  // An empty source gives an empty destination.
  ASSERT_TRUE(writeTextFile(tmp / "empty", ""));
  EXPECT_TRUE(zp_encrypt_file((tmp / "empty").c_str(), (tmp / "out3").c_str(), "k", false));
  EXPECT_TRUE(fileExists(tmp / "out3"));
  EXPECT_EQ("", readTextFile(tmp / "out3"));

  // With the flag set the destination is written empty.
  ASSERT_TRUE(writeTextFile(tmp / "full", "12345678"));
  // The file call reports success with the flag set, where the buffer calls return null. The
  // source holds eight bytes, so the empty result comes from the flag.
  EXPECT_TRUE(zp_encrypt_file((tmp / "full").c_str(), (tmp / "out4").c_str(), "k", true));
  EXPECT_TRUE(fileExists(tmp / "out4"));
  EXPECT_EQ("", readTextFile(tmp / "out4"));
}

}  // namespace
