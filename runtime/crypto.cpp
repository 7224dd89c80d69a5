/*
 * Computes SHA-256 digests, converts base64 and makes or checks Ed25519 signatures. Sha256 drives
 * four engine functions, newContext, addToContext, finishContext and freeContext, whose bodies are
 * chosen at build time, so the class itself doesn't know which library is beneath it. Data goes in
 * through update and comes out once through finishHex; a single failed flag records both an engine
 * error and a finished digest. The libsodium functions outside the digest first pass through
 * sodiumReady and report failure, or fall back, when it says no.
 */
#include "runtime/crypto.h"

#include <sodium.h>
#ifndef ZP_SHA256_SODIUM
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_system.h"

namespace zp {
namespace {

// libsodium must be set up once before use; sodium_init is safe to call again and from threads.
bool sodiumReady() {
  // sodium_init returns 0 the first time, 1 when already set up and -1 on failure, hence >= 0. The
  // static runs it once even with several threads, and a failure is remembered for the life of the
  // process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The digest's engine: libcrypto where the build has it, else libsodium's portable code (a build
// for a system without libcrypto). Each returns false when it cannot go on.
#ifdef ZP_SHA256_SODIUM
void* newContext() {
  auto* state = new (std::nothrow) crypto_hash_sha256_state;
  if (state != nullptr && crypto_hash_sha256_init(state) != 0) {
    delete state;
    return nullptr;
  }
  return state;
}
void freeContext(void* context) { delete static_cast<crypto_hash_sha256_state*>(context); }
bool addToContext(void* context, const void* data, size_t size) {
  return crypto_hash_sha256_update(static_cast<crypto_hash_sha256_state*>(context),
                                   static_cast<const unsigned char*>(data), size) == 0;
}
bool finishContext(void* context, unsigned char digest[32]) {
  return crypto_hash_sha256_final(static_cast<crypto_hash_sha256_state*>(context), digest) == 0;
}
#else
EVP_MD_CTX* contextOf(void* context) { return static_cast<EVP_MD_CTX*>(context); }
void* newContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return nullptr;
  }
  return context;
}
void freeContext(void* context) { EVP_MD_CTX_free(contextOf(context)); }
bool addToContext(void* context, const void* data, size_t size) {
  return EVP_DigestUpdate(contextOf(context), data, size) == 1;
}
bool finishContext(void* context, unsigned char digest[32]) {
  unsigned int length = 0;
  // The final call writes as many bytes as the digest has, so it gets a buffer of the library's
  // largest size; only a length of exactly 32 is copied out.
  unsigned char full[EVP_MAX_MD_SIZE];
  if (EVP_DigestFinal_ex(contextOf(context), full, &length) != 1 || length != 32) return false;
  std::memcpy(digest, full, 32);
  return true;
}
#endif

}  // namespace

// context_ is declared before failed_ in the class and so is set first; swapping the members would
// make failed_ read an unset pointer.
Sha256::Sha256() : context_(newContext()), failed_(context_ == nullptr) {}

Sha256::~Sha256() { freeContext(context_); }

Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_), failed_(other.failed_) {
  // The source gives up its context, so only one destructor frees it. Being failed, the source
  // ignores update and finishes as "".
  other.context_ = nullptr;
  other.failed_ = true;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this check a self-move would free the running digest and leave the object failed.
  if (this != &other) {
    freeContext(context_);
    context_ = other.context_;
    failed_ = other.failed_;
    other.context_ = nullptr;
    other.failed_ = true;
  }
  return *this;
}

void Sha256::update(const void* data, size_t size) {
  // An empty piece never reaches the engine, so data may be null when size is 0.
  if (failed_ || size == 0) return;
  if (!addToContext(context_, data, size)) failed_ = true;
}

std::string Sha256::finishHex() {
  unsigned char digest[32];
  if (failed_ || !finishContext(context_, digest)) {
    failed_ = true;
    return "";
  }
  failed_ = true;  // finished: nothing more may be added
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    // High half first: byte 0xa7 gives digit 10, 'a', then digit 7, '7'.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finishHex();
}

// When opening or reading fails, hex and size keep their old values; when only the digest fails,
// hex becomes "" and size is still set.
bool sha256OfFile(const std::string& path, std::string* hex, int64_t* size) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(platformOpenStream(path, "rb"), std::fclose);
  if (!in) return false;
  constexpr size_t kStep = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kStep]);
  Sha256 digest;
  int64_t total = 0;
  size_t n;
  while ((n = std::fread(buffer.get(), 1, kStep, in.get())) > 0) {
    digest.update(buffer.get(), n);
    total += static_cast<int64_t>(n);
  }
  // fread returns 0 at the end of the file and on an error alike; without this test a partly read
  // file would get a digest.
  if (std::ferror(in.get())) return false;
  *hex = digest.finishHex();
  *size = total;
  return !hex->empty();
}

bool isSha256Text(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string base64Encode(const void* data, size_t size) {
  if (!sodiumReady()) return "";
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length counts the terminating NUL: 32 bytes need 44 characters, so 45 here.
  std::string text(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), static_cast<const unsigned char*>(data), size,
                    variant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// On false, out may already hold some decoded bytes.
bool base64Decode(std::string_view text, void* out, size_t size) {
  if (!sodiumReady()) return false;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r'))
    text.remove_suffix(1);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(static_cast<unsigned char*>(out), size, text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // With an end pointer given, the decoder stops at a foreign character and still reports success,
  // so the end has to be compared; the length check catches text for fewer bytes.
  if (length != size || end != text.data() + text.size()) return false;
  // One text per value: the decoder also takes non-zero bits after the last whole byte, which
  // would give one key several spellings.
  return base64Encode(out, size) == text;
}

bool generateKeyPair(PublicKey* publicKey, SecretKey* secretKey) {
  return sodiumReady() && crypto_sign_keypair(publicKey->data(), secretKey->data()) == 0;
}

PublicKey publicKeyOf(const SecretKey& secretKey) {
  // Stays all zeros if libsodium cannot start; the caller gets no other sign of it.
  PublicKey key{};
  if (sodiumReady()) crypto_sign_ed25519_sk_to_pk(key.data(), secretKey.data());
  return key;
}

bool sign(const SecretKey& secretKey, std::string_view message, Signature* signature) {
  return sodiumReady() &&
         crypto_sign_detached(signature->data(), nullptr,
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size(), secretKey.data()) == 0;
}

bool verify(const PublicKey& publicKey, std::string_view message, const Signature& signature) {
  return sodiumReady() &&
         crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), publicKey.data()) == 0;
}

void wipe(void* data, size_t size) {
  if (sodiumReady()) {
    sodium_memzero(data, size);
  } else {
    // Writes through a volatile pointer count as visible effects, so the compiler may not drop
    // them even if the memory is never read again.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (size-- > 0) *p++ = 0;
  }
}

}  // namespace zp
