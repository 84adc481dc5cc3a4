/*
 * Wraps OpenSSL for the node's symmetric and signature primitives: random bytes, AES-256-GCM
 * sealing, HMAC-SHA-256 over several parts, HKDF-SHA-256 extract and expand, constant-time
 * comparison, incremental SHA-256, and Ed25519. Sealed messages store the nonce in front of the
 * ciphertext and the tag after it. Algorithm objects are fetched once into a lazily built static
 * shared by every call, while contexts are created per call and freed by unique_ptr. Most
 * functions report OpenSSL failures as Error values. Buffers holding decrypted data are wiped
 * before a decryption failure is returned.
 */
#include "core/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace ferncask::core::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Algorithms are fetched once for the life of the process.
struct Algorithms {
  // Any fetch may yield null if no provider offers the algorithm, so each user checks its pointer.
  // The struct has no destructor, so the objects last until process exit.
  EVP_CIPHER* aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

// A function-local static is built on first use and, by the language rules, initialized once even
// when several threads call it first.
const Algorithms& Algs() {
  static const Algorithms algs;
  return algs;
}

// OpenSSL reads a null pointer with a zero length as "not given"; an empty key or salt must be
// passed as a real (empty) buffer.
const uint8_t kEmpty[1] = {0};
const uint8_t* DataOrEmpty(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

// Non-const because OSSL_PARAM_construct_utf8_string takes a mutable char pointer.
char kSha256Name[] = "SHA256";

const Error kAesKeySizeError("AES-256-GCM key must be 32 bytes");
const Error kAesFailed("AES-256-GCM failed");

}  // namespace

// Counts above INT_MAX are refused because RAND_bytes takes an int; n of zero yields an empty
// buffer.
Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (n > INT_MAX || RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return Error("random source failed");
  }
  return out;
}

// Output is nonce ‖ ciphertext ‖ tag, with no associated data. A given nonce must not be sealed
// twice under one key; AesGcmSeal draws a fresh random one.
Result<Bytes> AesGcmSealWithNonce(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> plaintext) {
  if (key.size() != kAesKeySize) return kAesKeySizeError;
  if (nonce.size() != kGcmNonceSize) return Error("AES-256-GCM nonce must be 12 bytes");
  // Keeps the int length given to EVP_EncryptUpdate and the int sum len + final_len from
  // overflowing.
  if (plaintext.size() > INT_MAX - kGcmOverhead) return Error("AES-256-GCM message too long");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::memcpy(out.data(), nonce.data(), kGcmNonceSize);
  uint8_t* body = out.data() + kGcmNonceSize;
  int len = 0;
  int final_len = 0;
  if (!ctx || Algs().aes_256_gcm == nullptr ||
      EVP_EncryptInit_ex2(ctx.get(), Algs().aes_256_gcm, key.data(), nonce.data(), nullptr) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) != 1 ||
      static_cast<size_t>(len + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagSize, body + plaintext.size()) !=
          1) {
    return kAesFailed;
  }
  return out;
}

Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext) {
  // The key is checked before drawing a nonce, so a bad key consumes no randomness.
  if (key.size() != kAesKeySize) return kAesKeySizeError;
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return nonce.error();
  return AesGcmSealWithNonce(key, *nonce, plaintext);
}

// Takes the nonce from the front and the tag from the end, and decrypts what lies between; a
// message of exactly the overhead opens to empty plaintext.
Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> sealed) {
  if (key.size() != kAesKeySize) return kAesKeySizeError;
  if (sealed.size() < kGcmOverhead) return Error("AES-256-GCM message too short");
  if (sealed.size() > INT_MAX) return Error("AES-256-GCM message too long");
  const size_t text_size = sealed.size() - kGcmOverhead;
  const uint8_t* body = sealed.data() + kGcmNonceSize;
  // The tag control takes a non-const pointer but only reads it.
  uint8_t tag[kGcmTagSize];
  std::memcpy(tag, body + text_size, kGcmTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(text_size);
  int len = 0;
  if (!ctx || Algs().aes_256_gcm == nullptr ||
      EVP_DecryptInit_ex2(ctx.get(), Algs().aes_256_gcm, key.data(), sealed.data(), nullptr) != 1 ||
      (text_size > 0 &&
       EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(text_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagSize, tag) != 1) {
    // Decrypted bytes are wiped on early failures too.
    OPENSSL_cleanse(out.data(), out.size());
    return kAesFailed;
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return Error("AES-256-GCM message authentication failed");
  }
  return out;
}

// Parts are fed in order with no separators, so {"ab","c"} and {"a","bc"} give the same MAC.
// Callers must encode boundaries themselves when they matter. Empty parts are skipped, and the
// result must be exactly 32 bytes.
Result<Bytes> HmacSha256(std::span<const uint8_t> key, ByteParts data) {
  const Error failed("HMAC-SHA-256 failed");
  if (Algs().hmac == nullptr) return failed;
  MacCtx ctx(EVP_MAC_CTX_new(Algs().hmac), EVP_MAC_CTX_free);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_MAC_init(ctx.get(), DataOrEmpty(key), key.size(), params) != 1) return failed;
  for (std::span<const uint8_t> part : data) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return failed;
  }
  Bytes out(32);
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return failed;
  }
  return out;
}

namespace {

// Serves both HKDF stages, with the mode choosing extract-only or expand-only. Salt and info are
// passed only when non-empty, so an empty salt falls to OpenSSL's default. params has room for
// mode, digest, key, salt, info and the terminator.
Result<Bytes> Hkdf(int mode, std::span<const uint8_t> salt, std::span<const uint8_t> key,
                   std::span<const uint8_t> info, size_t length) {
  const Error failed("HKDF-SHA-256 failed");
  if (Algs().hkdf == nullptr) return failed;
  KdfCtx ctx(EVP_KDF_CTX_new(Algs().hkdf), EVP_KDF_CTX_free);
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(DataOrEmpty(key)), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return failed;
  return out;
}

}  // namespace

// Produces the 32-byte pseudorandom key that HkdfExpand takes as prk.
Result<Bytes> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // An absent salt means a string of 32 zero bytes (RFC 5869), which OpenSSL applies itself.
  return Hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, 32);
}

Result<Bytes> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         size_t length) {
  // 255 * 32 = 8160 bytes is the largest output for a 32-byte hash; a prk shorter than one hash is
  // refused.
  if (length == 0 || length > 255 * 32) return Error("HKDF-SHA-256 output length out of range");
  if (prk.size() < 32) return Error("HKDF-SHA-256 key too short");
  return Hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

// Unequal lengths return false at once; otherwise CRYPTO_memcmp examines every byte wherever they
// differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ok_ records whether the context is still usable. Any failure makes later Update calls no-ops and
// Final report an error, so callers need to check only the result of Final.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  ok_ = ctx_ && Algs().sha256 != nullptr &&
        EVP_DigestInit_ex2(ctx_.get(), Algs().sha256, nullptr) == 1;
}

void Sha256::Update(std::span<const uint8_t> data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
}

// Final may be called once; after it Update does nothing and a second Final fails.
Result<Bytes> Sha256::Final() {
  Bytes out(32);
  const bool ok = ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), nullptr) == 1;
  ok_ = false;  // spent
  if (!ok) return Error("SHA-256 failed");
  return out;
}

namespace {

// The seed size is not checked here; both callers pass exactly 32 bytes.
Result<PKey> Ed25519PrivateKey(std::span<const uint8_t> seed) {
  PKey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  if (!key) return Error("invalid Ed25519 private key");
  return key;
}

}  // namespace

// The private key is laid out as seed ‖ public key, with OpenSSL deriving the public key from the
// seed.
Result<Ed25519Keys> Ed25519FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Error("Ed25519 seed must be 32 bytes");
  auto key = Ed25519PrivateKey(seed);
  if (!key) return key.error();
  Ed25519Keys out{Bytes(kEd25519PublicKeySize), Bytes(kEd25519PrivateKeySize)};
  size_t len = out.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), out.public_key.data(), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Error("Ed25519 key generation failed");
  }
  std::memcpy(out.private_key.data(), seed.data(), 32);
  std::memcpy(out.private_key.data() + 32, out.public_key.data(), 32);
  return out;
}

Result<Ed25519Keys> Ed25519Generate() {
  uint8_t seed[32];
  // RAND_priv_bytes draws from the generator meant for secrets. The stack copy of the seed is
  // wiped whether or not derivation succeeds.
  if (RAND_priv_bytes(seed, sizeof seed) != 1) return Error("random source failed");
  auto keys = Ed25519FromSeed(seed);
  OPENSSL_cleanse(seed, sizeof seed);
  return keys;
}

Result<Bytes> Ed25519Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message) {
  const Error invalid("invalid Ed25519 private key");
  if (private_key.size() != kEd25519PrivateKeySize) return invalid;
  // Rebuilds the key from the seed half and requires the stored second half to equal the public
  // key derived from it; a mismatched public half is rejected rather than used.
  auto key = Ed25519PrivateKey(private_key.first(32));
  if (!key) return key.error();
  uint8_t public_key[kEd25519PublicKeySize];
  size_t len = sizeof public_key;
  if (EVP_PKEY_get_raw_public_key(key->get(), public_key, &len) != 1 || len != sizeof public_key ||
      std::memcmp(public_key, private_key.data() + 32, len) != 0) {
    return invalid;
  }
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(kEd25519SignatureSize);
  size_t sig_len = signature.size();
  // Ed25519 signs the whole message in one pass, so no digest is named and a single EVP_DigestSign
  // call replaces update calls.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key->get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &sig_len, DataOrEmpty(message), message.size()) !=
          1 ||
      sig_len != kEd25519SignatureSize) {
    return Error("Ed25519 signing failed");
  }
  return signature;
}

// Wrong sizes, an unparsable key and a bad signature all return false alike, with no error detail.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PKey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(),
                                          public_key.size()),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx &&
         EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                 nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), DataOrEmpty(message),
                          message.size()) == 1;
}

}  // namespace ferncask::core::crypto
