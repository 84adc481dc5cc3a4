#pragma once
// Small wrappers over OpenSSL for the network and the store: random bytes, AES-256-GCM,
// HMAC-SHA-256, HKDF-SHA-256, SHA-256, constant-time comparison and Ed25519.
// Every failure is an error value with a fixed text; no secret is ever part of an error.

#include <openssl/evp.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace ferncask::core::crypto {

using ByteParts = std::initializer_list<std::span<const uint8_t>>;

// `n` bytes from the cryptographic random source.
Result<Bytes> RandomBytes(size_t n);

// --- AES-256-GCM ---
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kGcmOverhead = kGcmNonceSize + kGcmTagSize;

// Encrypts with a fresh random nonce and no additional data. The result is
// nonce (12) ‖ ciphertext ‖ tag (16), 28 bytes longer than the plaintext.
Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext);
// The same with a given nonce; for tests and known answers only (never reuse a nonce).
Result<Bytes> AesGcmSealWithNonce(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                  std::span<const uint8_t> plaintext);
// Decrypts and authenticates the layout above.
Result<Bytes> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> sealed);

// --- MACs and key derivation ---

// HMAC-SHA-256 over the parts one after the other (32 bytes).
Result<Bytes> HmacSha256(std::span<const uint8_t> key, ByteParts data);

// HKDF-SHA-256 (RFC 5869): Extract gives the 32-byte pseudorandom key, Expand `length` bytes
// of output keying material (at most 255 * 32).
Result<Bytes> HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Result<Bytes> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                         size_t length);

// True when both are equally long and equal; the time depends only on the lengths.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// --- SHA-256 over data that arrives in pieces ---
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const uint8_t> data);
  // The 32-byte digest. The object is spent afterwards; a new one starts over.
  Result<Bytes> Final();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = true;
};

// --- Ed25519 (RFC 8032, pure) ---
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed (32) ‖ public key (32)
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519Keys {
  Bytes public_key;   // 32 bytes
  Bytes private_key;  // 64 bytes: seed ‖ public key
};

// A fresh key pair from the secure random source.
Result<Ed25519Keys> Ed25519Generate();
// The key pair of a 32-byte seed.
Result<Ed25519Keys> Ed25519FromSeed(std::span<const uint8_t> seed);
// Signs with a 64-byte private key. Its second half must be the public key of its seed: a
// mismatched pair is refused rather than used, since signing under a wrong public key can
// reveal the secret key.
Result<Bytes> Ed25519Sign(std::span<const uint8_t> private_key, std::span<const uint8_t> message);
// False for a wrong signature, a malformed key or wrong lengths.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace ferncask::core::crypto
