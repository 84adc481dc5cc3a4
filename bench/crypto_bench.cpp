// ML-KEM-1024 key generation, encapsulation and decapsulation, next to OpenSSL's X25519 key
// agreement as a familiar yardstick, and the per-parcel primitives (AES-256-GCM, HMAC, Ed25519).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "core/crypto/crypto.h"
#include "core/crypto/mlkem.h"

namespace {

using namespace ferncask;
using namespace ferncask::core::crypto;

// Each iteration makes keys from the same fixed 64-byte seed, so every run times identical
// deterministic work. Keeping only the ok flag alive is enough to stop the call from being
// optimised away.
void BM_MlKemKeyGen(benchmark::State& state) {
  const Bytes seed(64, 0x42);
  for (auto _ : state) {
    auto keys = MlKemKeyGenFromSeed(seed);
    benchmark::DoNotOptimize(keys.ok());
  }
}
BENCHMARK(BM_MlKemKeyGen);

void BM_MlKemEncaps(benchmark::State& state) {
  // The key pair is made once outside the loop, and each iteration encapsulates the same 32-byte
  // message, so only encapsulation is timed.
  const MlKemKeyPair keys = *MlKemKeyGenFromSeed(Bytes(64, 0x42));
  const Bytes m(32, 0x17);
  for (auto _ : state) {
    auto enc = MlKemEncapsWithMessage(keys.encaps_key, m);
    benchmark::DoNotOptimize(enc.ok());
  }
}
BENCHMARK(BM_MlKemEncaps);

// arg 0: a valid ciphertext; arg 1: a changed one (implicit rejection; should cost the same).
void BM_MlKemDecaps(benchmark::State& state) {
  const MlKemKeyPair keys = *MlKemKeyGenFromSeed(Bytes(64, 0x42));
  Bytes ct = MlKemEncapsWithMessage(keys.encaps_key, Bytes(32, 0x17))->ciphertext;
  // With argument 1, the lowest bit of byte 700 of the ciphertext is flipped; with argument 0, it
  // stays as produced.
  if (state.range(0) == 1) ct[700] ^= 1;
  for (auto _ : state) {
    auto key = MlKemDecaps(keys.decaps_key, ct);
    benchmark::DoNotOptimize(key.ok());
  }
}
BENCHMARK(BM_MlKemDecaps)->Arg(0)->Arg(1);

// Reference: one X25519 key generation and one shared-secret derivation with OpenSSL.
void BM_X25519KeyGenAndDerive(benchmark::State& state) {
  // The peer key is made once. Each iteration makes a fresh own key and derives against the peer,
  // so the figure covers one key generation plus one derivation.
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  for (auto _ : state) {
    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    uint8_t secret[32];
    size_t len = sizeof secret;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, secret, &len);
    benchmark::DoNotOptimize(secret[0]);
    // The context and the own key are released every iteration; the peer key is released only
    // after the loop.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
  }
  EVP_PKEY_free(peer);
}
BENCHMARK(BM_X25519KeyGenAndDerive);

void BM_AesGcmSeal(benchmark::State& state) {
  const Bytes key(32, 1);
  const Bytes plaintext(static_cast<size_t>(state.range(0)), 2);
  for (auto _ : state) {
    auto sealed = AesGcmSeal(key, plaintext);
    benchmark::DoNotOptimize(sealed.ok());
  }
  // Throughput is iterations times the plaintext length, so the 1 KiB and 1 MiB runs can be
  // compared per byte.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(1024)->Arg(1 << 20);

void BM_HmacSha256(benchmark::State& state) {
  const Bytes key(32, 1);
  const Bytes data(static_cast<size_t>(state.range(0)), 2);
  for (auto _ : state) {
    // The data goes in as a one-element list of parts.
    auto mac = HmacSha256(key, {data});
    benchmark::DoNotOptimize(mac.ok());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(1024)->Arg(1 << 20);

void BM_Ed25519SignAndVerify(benchmark::State& state) {
  const Ed25519Keys keys = *Ed25519FromSeed(Bytes(32, 3));
  const Bytes token(256, 4);
  for (auto _ : state) {
    auto sig = Ed25519Sign(keys.private_key, token);
    // Signing and verifying both run in each iteration, so the figure is their combined cost.
    benchmark::DoNotOptimize(Ed25519Verify(keys.public_key, token, *sig));
  }
}
BENCHMARK(BM_Ed25519SignAndVerify);

}  // namespace

BENCHMARK_MAIN();
