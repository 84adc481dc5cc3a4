#pragma once
// ML-KEM-1024 (FIPS 203) key encapsulation, built on OpenSSL's SHA-3 and SHAKE.
//
// Key generation, encapsulation and decapsulation are constant time in the secret data: no
// branch and no table index depends on a secret. Decapsulation never fails on a wrong
// ciphertext; it returns the implicit-rejection key instead, as the standard requires.

#include <cstddef>
#include <span>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace ferncask::core::crypto {

inline constexpr size_t kMlKemEncapsKeySize = 1568;
inline constexpr size_t kMlKemDecapsKeySize = 3168;
inline constexpr size_t kMlKemCiphertextSize = 1568;
inline constexpr size_t kMlKemSharedKeySize = 32;
inline constexpr size_t kMlKemSeedSize = 64;     // d ‖ z
inline constexpr size_t kMlKemMessageSize = 32;  // the encapsulation's randomness m

struct MlKemKeyPair {
  Bytes encaps_key;  // 1568 bytes, public
  Bytes decaps_key;  // 3168 bytes, secret
};

struct MlKemEncapsulation {
  Bytes shared_key;  // 32 bytes
  Bytes ciphertext;  // 1568 bytes
};

// A fresh key pair from the secure random source.
Result<MlKemKeyPair> MlKemKeyGen();
// The key pair of a 64-byte seed d ‖ z (deterministic; for tests and known answers).
Result<MlKemKeyPair> MlKemKeyGenFromSeed(std::span<const uint8_t> seed);

// The checks of an encapsulation key: its length and that every coefficient is below q.
Status MlKemCheckEncapsKey(std::span<const uint8_t> encaps_key);

// Encapsulates a fresh shared key to `encaps_key` (checked first).
Result<MlKemEncapsulation> MlKemEncaps(std::span<const uint8_t> encaps_key);
// The same with a given 32-byte randomness m (deterministic; for tests and known answers).
Result<MlKemEncapsulation> MlKemEncapsWithMessage(std::span<const uint8_t> encaps_key,
                                                  std::span<const uint8_t> m);

// The shared key of `ciphertext`. Fails only on wrong lengths or a decapsulation key whose
// embedded hash of the encapsulation key does not match.
Result<Bytes> MlKemDecaps(std::span<const uint8_t> decaps_key, std::span<const uint8_t> ciphertext);

}  // namespace ferncask::core::crypto
