// The library's cryptography, none of it our own: SHA-256 from libcrypto (which uses the
// processor's SHA instructions where it has them, several times faster than a portable one on a
// gigabyte of packages; a build without libcrypto uses libsodium's), Ed25519 signatures and
// base64 from libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zp {

// SHA-256 over bytes that arrive in pieces. A digest that cannot be set up (libcrypto out of
// memory) finishes as "": it never equals a digest that was asked for.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal digits, or "" when the digest failed. Finished afterwards: start a
  // new Sha256 for new data.
  std::string finishHex();

 private:
  void* context_ = nullptr;  // the engine's own state (see crypto.cpp)
  bool failed_ = false;
};

std::string sha256Hex(std::string_view bytes);

// SHA-256 and size of the regular file at path, read in steps; false when it cannot be read.
bool sha256OfFile(const std::string& path, std::string* hex, int64_t* size);

// true for 64 hexadecimal digits, in either case.
bool isSha256Text(std::string_view text);

// base64 with padding, the common alphabet.
std::string base64Encode(const void* data, size_t size);
// false unless text is exactly the base64 of `size` bytes, as base64Encode spells it (blanks
// around it allowed).
bool base64Decode(std::string_view text, void* out, size_t size);

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;
inline constexpr size_t kSignatureBytes = 64;
using PublicKey = std::array<unsigned char, kPublicKeyBytes>;
using SecretKey = std::array<unsigned char, kSecretKeyBytes>;
using Signature = std::array<unsigned char, kSignatureBytes>;

// A new Ed25519 key pair from the system's random source; false when libsodium cannot start.
bool generateKeyPair(PublicKey* publicKey, SecretKey* secretKey);
// The public half of a secret key.
PublicKey publicKeyOf(const SecretKey& secretKey);
bool sign(const SecretKey& secretKey, std::string_view message, Signature* signature);
bool verify(const PublicKey& publicKey, std::string_view message, const Signature& signature);
// Overwrites a secret with zeros in a way the compiler keeps.
void wipe(void* data, size_t size);

}  // namespace zp
