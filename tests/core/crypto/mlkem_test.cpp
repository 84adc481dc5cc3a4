/*
 * Checks the ML-KEM-1024 wrapper against vectors in mlkem1024.json and against the accumulated
 * test of C2SP's CCTV suite. The vector file mixes normal entries, checked for key generation,
 * encapsulation and decapsulation, with entries carrying "ct_bad", checked for implicit rejection;
 * the fixed counts of 16 and 4 catch entries that were skipped. The input checks pin down the
 * exact key, ciphertext, seed and message lengths, the modulus check on encapsulation keys and the
 * hash check on decapsulation keys, and require the same error from each entry point. The
 * accumulated test drives 10000 rounds from one SHAKE-128 stream and compares a single digest of
 * every output.
 */
#include "core/crypto/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/util/util.h"

namespace ferncask::core::crypto {
namespace {

// Uses EXPECT because gtest's ASSERT macros only work in void functions; bad hex yields empty
// bytes so the later comparisons fail as well.
Bytes Hex(const nlohmann::json& value) {
  auto b = util::HexDecode(value.get<std::string>());
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : Bytes{};
}

nlohmann::json LoadVectors() {
  std::ifstream in(std::string(FERNCASK_TESTDATA) + "/mlkem1024.json");
  EXPECT_TRUE(in.good());
  return nlohmann::json::parse(in);
}

TEST(MlKem, KnownAnswers) {
  const nlohmann::json vectors = LoadVectors();
  int normal = 0;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const nlohmann::json& v = vectors[i];
    // Entries with "ct_bad" are rejection cases for the next test; the count of 16 ensures none of
    // the normal ones were passed over.
    if (v.contains("ct_bad")) continue;
    SCOPED_TRACE("case " + std::to_string(i));
    ++normal;
    auto keys = MlKemKeyGenFromSeed(Hex(v["seed"]));
    ASSERT_TRUE(keys.ok()) << keys.error().text();
    EXPECT_EQ(keys->encaps_key.size(), kMlKemEncapsKeySize);
    EXPECT_EQ(keys->decaps_key.size(), kMlKemDecapsKeySize);
    EXPECT_EQ(keys->encaps_key, Hex(v["ek"]));
    EXPECT_EQ(keys->decaps_key, Hex(v["dk"]));

    // With a fixed message, encapsulation is deterministic, so ciphertext and shared key must
    // match the vector byte for byte.
    auto enc = MlKemEncapsWithMessage(Hex(v["ek"]), Hex(v["m"]));
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EXPECT_EQ(enc->ciphertext.size(), kMlKemCiphertextSize);
    EXPECT_EQ(enc->shared_key.size(), kMlKemSharedKeySize);
    EXPECT_EQ(enc->ciphertext, Hex(v["ct"]));
    EXPECT_EQ(enc->shared_key, Hex(v["ss"]));

    // Decapsulates the vector's ciphertext rather than this run's, testing decapsulation on
    // independent input.
    auto dec = MlKemDecaps(Hex(v["dk"]), Hex(v["ct"]));
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(*dec, Hex(v["ss"]));
  }
  EXPECT_EQ(normal, 16);
}

TEST(MlKem, ImplicitRejectionReturnsTheRejectionKey) {
  const nlohmann::json vectors = LoadVectors();
  int rejections = 0;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const nlohmann::json& v = vectors[i];
    if (!v.contains("ct_bad")) continue;
    SCOPED_TRACE("case " + std::to_string(i));
    ++rejections;
    auto dec = MlKemDecaps(Hex(v["dk"]), Hex(v["ct_bad"]));
    // A corrupted ciphertext is not an error: decapsulation succeeds and returns the rejection
    // key.
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(*dec, Hex(v["ss_reject"]));
    // "from_case" is an index into the vector array; the rejection key must differ from that
    // case's real shared secret.
    EXPECT_NE(*dec, Hex(vectors[v["from_case"].get<size_t>()]["ss"]));
  }
  EXPECT_EQ(rejections, 4);
}

TEST(MlKem, RandomKeysAgree) {
  auto a = MlKemKeyGen();
  auto b = MlKemKeyGen();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->encaps_key, b->encaps_key);
  for (int i = 0; i < 3; ++i) {
    auto enc = MlKemEncaps(a->encaps_key);
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    auto dec = MlKemDecaps(a->decaps_key, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, enc->shared_key);
    // The other key pair's decapsulation gives an unrelated key, not an error.
    auto other = MlKemDecaps(b->decaps_key, enc->ciphertext);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, enc->shared_key);
  }
}

TEST(MlKem, InputChecks) {
  // A fixed 64-byte seed makes the keys reproducible, so the byte offsets patched below always hit
  // the same coefficients.
  auto keys = MlKemKeyGenFromSeed(Bytes(64, 7));
  ASSERT_TRUE(keys.ok());
  const Bytes& ek = keys->encaps_key;
  const Bytes& dk = keys->decaps_key;
  const Bytes m(32, 1);
  auto enc = MlKemEncapsWithMessage(ek, m);
  ASSERT_TRUE(enc.ok());

  // A 12-bit value of q or more in the first coefficient or in the very last one.
  Bytes first_q = ek;
  first_q[0] = 0x01;
  first_q[1] = static_cast<uint8_t>((first_q[1] & 0xf0) | 0x0d);  // 0xd01 = 3329
  Bytes last_max = ek;
  // Bytes 1534 and 1535 are the last two before the final 32 bytes of the 1568-byte key; setting
  // the top nibble and the whole last byte makes the final 12-bit value 4095.
  last_max[1534] |= 0xf0;
  last_max[1535] = 0xff;  // 0xfff = 4095
  Bytes first_below = ek;
  first_below[0] = 0x00;
  // 3328 is accepted and 3329 rejected, which fixes the bound exactly at the modulus.
  first_below[1] = static_cast<uint8_t>((first_below[1] & 0xf0) | 0x0d);  // 3328 is fine

  struct EkCase {
    const char* name;
    Bytes ek;
    const char* error;  // nullptr: accepted
  };
  const EkCase ek_cases[] = {
      {"short", Bytes(ek.begin(), ek.end() - 1), "ML-KEM encapsulation key must be 1568 bytes"},
      {"long",
       [&] {
         Bytes b = ek;
         b.push_back(0);
         return b;
       }(),
       "ML-KEM encapsulation key must be 1568 bytes"},
      {"empty", Bytes{}, "ML-KEM encapsulation key must be 1568 bytes"},
      {"first is q", first_q, "ML-KEM encapsulation key failed modulus check"},
      {"last is 4095", last_max, "ML-KEM encapsulation key failed modulus check"},
      {"first is q-1", first_below, nullptr},
  };
  for (const EkCase& c : ek_cases) {
    SCOPED_TRACE(c.name);
    Status check = MlKemCheckEncapsKey(c.ek);
    auto e1 = MlKemEncaps(c.ek);
    auto e2 = MlKemEncapsWithMessage(c.ek, m);
    if (c.error == nullptr) {
      EXPECT_TRUE(check.ok() && e1.ok() && e2.ok());
    } else {
      // The check function and both encapsulation paths must all refuse the key and give identical
      // error texts.
      ASSERT_FALSE(check.ok() || e1.ok() || e2.ok());
      EXPECT_EQ(check.error().text(), c.error);
      EXPECT_EQ(e1.error().text(), c.error);
      EXPECT_EQ(e2.error().text(), c.error);
    }
  }

  Bytes bad_hash = dk;
  // In the 3168-byte decapsulation key, the embedded encapsulation key starts at byte 1536 and the
  // stored hash follows it at 1536 + 1568.
  bad_hash[1536 + 1568] ^= 0x01;
  Bytes bad_embedded_ek = dk;
  bad_embedded_ek[1536 + 10] ^= 0x80;
  struct DecapsCase {
    const char* name;
    Bytes dk;
    Bytes ct;
    const char* error;
  };
  const DecapsCase decaps_cases[] = {
      {"short key", Bytes(dk.begin(), dk.end() - 1), enc->ciphertext,
       "ML-KEM decapsulation key must be 3168 bytes"},
      {"short ciphertext", dk, Bytes(enc->ciphertext.begin(), enc->ciphertext.end() - 1),
       "ML-KEM ciphertext must be 1568 bytes"},
      {"long ciphertext", dk,
       [&] {
         Bytes b = enc->ciphertext;
         b.push_back(0);
         return b;
       }(),
       "ML-KEM ciphertext must be 1568 bytes"},
      {"changed hash", bad_hash, enc->ciphertext, "ML-KEM decapsulation key failed hash check"},
      {"changed embedded key", bad_embedded_ek, enc->ciphertext,
       "ML-KEM decapsulation key failed hash check"},
  };
  for (const DecapsCase& c : decaps_cases) {
    SCOPED_TRACE(c.name);
    auto dec = MlKemDecaps(c.dk, c.ct);
    ASSERT_FALSE(dec.ok());
    EXPECT_EQ(dec.error().text(), c.error);
  }

  EXPECT_EQ(MlKemKeyGenFromSeed(Bytes(63)).error().text(), "ML-KEM seed must be 64 bytes");
  EXPECT_EQ(MlKemEncapsWithMessage(ek, Bytes(33)).error().text(),
            "ML-KEM message must be 32 bytes");
}

// The accumulated test of C2SP's CCTV suite: 10 000 key pairs, encapsulations, decapsulations
// and rejections from one SHAKE-128 stream, all hashed into a second SHAKE-128.
TEST(MlKem, C2spAccumulatedTenThousand) {
  constexpr int kTests = 10000;
  // Each round draws a 64-byte seed, a 32-byte message and a ciphertext-sized block used as a
  // random ciphertext for rejection.
  constexpr size_t kPerTest = 32 + 32 + 32 + kMlKemCiphertextSize;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

  // OpenSSL 3.0 cannot squeeze a SHAKE stream piecewise, so draw the whole stream at once.
  Bytes stream(kTests * kPerTest);
  Ctx rng(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(rng.get(), EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(rng.get(), stream.data(), stream.size()), 1);
  // Spot-checks the start of the stream so a wrong SHAKE setup fails at once, before the ten
  // thousand rounds.
  EXPECT_EQ(util::HexEncode(std::span(stream).first(16)), "7f9c2ba4e88f827d616045507605853e");

  Ctx out(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(out.get(), EVP_shake128(), nullptr), 1);
  auto absorb = [&](std::span<const uint8_t> b) {
    ASSERT_EQ(EVP_DigestUpdate(out.get(), b.data(), b.size()), 1);
  };
  // The order of absorption (encapsulation key, decapsulation key, ciphertext, shared key,
  // rejection key) is part of the expected digest; reordering changes the result.
  for (int i = 0; i < kTests; ++i) {
    const std::span<const uint8_t> draw = std::span(stream).subspan(i * kPerTest, kPerTest);
    auto keys = MlKemKeyGenFromSeed(draw.first(64));
    ASSERT_TRUE(keys.ok());
    absorb(keys->encaps_key);
    absorb(keys->decaps_key);
    auto enc = MlKemEncapsWithMessage(keys->encaps_key, draw.subspan(64, 32));
    ASSERT_TRUE(enc.ok());
    absorb(enc->ciphertext);
    absorb(enc->shared_key);
    auto dec = MlKemDecaps(keys->decaps_key, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    ASSERT_EQ(*dec, enc->shared_key) << "test " << i;
    // Random bytes of ciphertext size decapsulate through implicit rejection, so the call succeeds
    // and its key is absorbed.
    auto rejected = MlKemDecaps(keys->decaps_key, draw.subspan(96));
    ASSERT_TRUE(rejected.ok());
    absorb(*rejected);
  }
  Bytes digest(32);
  ASSERT_EQ(EVP_DigestFinalXOF(out.get(), digest.data(), digest.size()), 1);
  EXPECT_EQ(util::HexEncode(digest),
            "e3bf82b013307b2e9d47dde791ff6dfc82e694e6382404abdb948b908b75bad5");
}

}  // namespace
}  // namespace ferncask::core::crypto
