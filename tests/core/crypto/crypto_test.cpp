/*
 * Exercises the crypto layer's primitives against published known answers and fixed error texts:
 * random bytes, AES-256-GCM sealing and opening, HMAC-SHA-256 over multi-part messages,
 * constant-time comparison, HKDF, streaming SHA-256 and Ed25519. Sealed AES-GCM output is laid out
 * as a 12-byte nonce, then the ciphertext, then a 16-byte tag, so its size is the plaintext size
 * plus 28. Each error case compares the exact error text, so changing any message in the library
 * means changing these tests too. The Web Push vectors are read from a JSON file in the directory
 * named by FERNCASK_TESTDATA.
 */
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/util/util.h"

namespace ferncask::core::crypto {
namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; bad hex fails the test yet still returns empty bytes, so the caller goes on and its
// comparison fails too.
Bytes Hex(std::string_view hex) {
  auto b = util::HexDecode(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : Bytes{};
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RandomBytes, SizeAndFreshness) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws should never coincide, so equality here means the generator is
  // not drawing fresh bytes.
  EXPECT_NE(*a, *b);
  // A zero-length request is valid and yields an empty buffer, not an error.
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The GCM test cases 13 and 14 of McGrew and Viega (AES-256, zero key and nonce).
TEST(AesGcm, KnownAnswers) {
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  struct Case {
    Bytes plaintext;
    Bytes sealed;
  };
  // The empty plaintext gives 12 nonce bytes plus a 16-byte tag, 28 bytes in all; the 16-byte
  // plaintext gives 12 + 16 + 16 = 44.
  const Case cases[] = {
      {{}, Hex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b")},
      {Bytes(16, 0), Hex("000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18"
                         "d0d1c8a799996bf0265b98b5d48ab919")},
  };
  for (const Case& c : cases) {
    auto sealed = AesGcmSealWithNonce(key, nonce, c.plaintext);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(*sealed, c.sealed);
    // Opens the expected bytes rather than this run's output, so decryption is checked against
    // independent data and not only against its own sealing.
    auto opened = AesGcmOpen(key, c.sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(AesGcm, RoundTripWithFreshNonces) {
  auto key = RandomBytes(32);
  ASSERT_TRUE(key.ok());
  // Sizes sit on both sides of the 16-byte AES block and reach past 65535 bytes.
  for (size_t size : {0, 1, 4, 15, 16, 17, 1000, 70000}) {
    SCOPED_TRACE(size);
    Bytes plaintext(size);
    // The multiply by 7 is truncated to a byte, giving a varied pattern instead of zeros.
    for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 7);
    auto a = AesGcmSeal(*key, plaintext);
    auto b = AesGcmSeal(*key, plaintext);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), size + 28);  // an ack echo of a 4-byte token is 32 bytes
    // The first 12 bytes are the nonce; two seals of the same plaintext under one key must draw
    // different nonces.
    EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
    auto opened = AesGcmOpen(*key, *a);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(AesGcm, RefusesBadInput) {
  const Bytes key(32, 0x11);
  auto sealed = AesGcmSeal(key, Text("ping"));
  ASSERT_TRUE(sealed.ok());
  // Copies the sealed message and flips the lowest bit of one byte; for the 4-byte "ping" the
  // message is 32 bytes, so index 0 is in the nonce, 12 is the first ciphertext byte and 31 is in
  // the tag.
  auto flipped = [&](size_t at) {
    Bytes b = *sealed;
    b[at] ^= 0x01;
    return b;
  };
  const std::string_view kAuth = "AES-256-GCM message authentication failed";
  struct Case {
    const char* name;
    Bytes key;
    Bytes sealed;
    std::string_view error;
  };
  // The minimum length is 28: 27 bytes fail the length check, while 28 zero bytes pass it and fail
  // authentication. Truncating a valid message by one byte is an authentication failure, not "too
  // short". Every kind of tampering gives the same text, so callers cannot tell which part
  // changed.
  const Case cases[] = {
      {"short key", Bytes(31, 0x11), *sealed, "AES-256-GCM key must be 32 bytes"},
      {"long key", Bytes(33, 0x11), *sealed, "AES-256-GCM key must be 32 bytes"},
      {"empty", key, {}, "AES-256-GCM message too short"},
      {"27 bytes", key, Bytes(sealed->begin(), sealed->begin() + 27),
       "AES-256-GCM message too short"},
      {"28 bytes", key, Bytes(28, 0), kAuth},
      {"nonce changed", key, flipped(0), kAuth},
      {"ciphertext changed", key, flipped(12), kAuth},
      {"tag changed", key, flipped(sealed->size() - 1), kAuth},
      {"truncated", key, Bytes(sealed->begin(), sealed->end() - 1), kAuth},
      {"other key", Bytes(32, 0x12), *sealed, kAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AesGcmOpen(c.key, c.sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.error);
  }
  // Sealing enforces the key length too, and the explicit-nonce variant rejects any nonce that is
  // not 12 bytes.
  EXPECT_EQ(AesGcmSeal(Bytes(16, 0), Text("x")).error().text(), "AES-256-GCM key must be 32 bytes");
  EXPECT_EQ(AesGcmSealWithNonce(key, Bytes(8), Text("x")).error().text(),
            "AES-256-GCM nonce must be 12 bytes");
}

TEST(HmacSha256, KnownAnswersAndParts) {
  // RFC 4231 test case 2.
  auto mac = HmacSha256(Text("Jefe"), {Text("what do ya want for nothing?")});
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(util::HexEncode(*mac),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The parts are one message: "Id followed by Payload", with an absent Id as an empty part.
  const Bytes what = Text("what do ya ");
  const Bytes want = Text("want for nothing?");
  // The parts are concatenated before hashing, so a leading empty part and a split point in the
  // middle leave the MAC unchanged.
  auto split = HmacSha256(Text("Jefe"), {Bytes{}, what, want});
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(*split, *mac);

  // An empty key with no parts is accepted and still gives a fixed MAC.
  auto empty = HmacSha256({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(util::HexEncode(*empty),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, Cases) {
  EXPECT_TRUE(ConstantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_TRUE(ConstantTimeEqual(Text("abc"), Text("abc")));
  EXPECT_FALSE(ConstantTimeEqual(Text("abc"), Text("abd")));
  // Inputs of different length compare unequal rather than comparing only the shared prefix.
  EXPECT_FALSE(ConstantTimeEqual(Text("abc"), Text("ab")));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{}, Text("a")));
}

// The Web Push key schedule (RFC 8291) is HKDF throughout; its intermediates in the shared
// vectors come from independent implementations.
TEST(Hkdf, WebPushKeySchedule) {
  std::ifstream in(std::string(FERNCASK_TESTDATA) + "/webpush.json");
  ASSERT_TRUE(in.good());
  const nlohmann::json data = nlohmann::json::parse(in);
  // The worked example plus the entries under "cases" must come to six, so a truncated data file
  // fails here instead of passing with fewer checks.
  std::vector<nlohmann::json> cases = {data["rfc8291_example"]};
  for (const nlohmann::json& c : data["cases"]) cases.push_back(c);
  ASSERT_EQ(cases.size(), 6u);
  for (const nlohmann::json& c : cases) {
    const nlohmann::json& im = c["intermediate"];
    auto h = [&](const nlohmann::json& v) { return Hex(v.get<std::string>()); };
    // Chain: Extract with the auth secret as salt over the ECDH secret, Expand to a 32-byte IKM,
    // Extract again with the message salt, then Expand into a 16-byte content key and a 12-byte
    // nonce. Each intermediate is compared so a mismatch points at the stage that went wrong.
    auto prk_key = HkdfExtract(h(c["auth_secret"]), h(im["ecdh_secret"]));
    ASSERT_TRUE(prk_key.ok());
    EXPECT_EQ(*prk_key, h(im["prk_key"]));
    auto ikm = HkdfExpand(*prk_key, h(im["key_info"]), 32);
    ASSERT_TRUE(ikm.ok());
    EXPECT_EQ(*ikm, h(im["ikm"]));
    auto prk = HkdfExtract(h(c["salt"]), *ikm);
    ASSERT_TRUE(prk.ok());
    EXPECT_EQ(*prk, h(im["prk"]));
    auto cek = HkdfExpand(*prk, h(im["cek_info"]), 16);
    auto nonce = HkdfExpand(*prk, h(im["nonce_info"]), 12);
    ASSERT_TRUE(cek.ok() && nonce.ok());
    EXPECT_EQ(*cek, h(im["cek"]));
    EXPECT_EQ(*nonce, h(im["nonce"]));
  }
}

TEST(Hkdf, EmptySaltAndLimits) {
  const Bytes ikm(22, 0x0b);
  // Without a salt, Extract keys the HMAC with 32 zero bytes.
  auto prk = HkdfExtract({}, ikm);
  auto expected = HmacSha256(Bytes(32, 0), {ikm});
  ASSERT_TRUE(prk.ok() && expected.ok());
  EXPECT_EQ(*prk, *expected);
  // T(1) = HMAC(PRK, info ‖ 0x01), and longer outputs start with it.
  auto t1 = HmacSha256(*prk, {Bytes{0x01}});
  auto okm = HkdfExpand(*prk, {}, 42);
  ASSERT_TRUE(t1.ok() && okm.ok());
  EXPECT_EQ(Bytes(okm->begin(), okm->begin() + 32), *t1);

  // Expand allows at most 255 blocks of 32 bytes, 8160 bytes; 8161 and 0 are both refused with the
  // same text.
  EXPECT_TRUE(HkdfExpand(*prk, {}, 255 * 32).ok());
  EXPECT_EQ(HkdfExpand(*prk, {}, 255 * 32 + 1).error().text(),
            "HKDF-SHA-256 output length out of range");
  EXPECT_EQ(HkdfExpand(*prk, {}, 0).error().text(), "HKDF-SHA-256 output length out of range");
}

TEST(Sha256, StreamingMatchesOneShot) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const Bytes expected = util::HashBytes(data);
  // The cut points sit around the 64-byte SHA-256 block boundary and at both ends; the empty
  // Update between the halves must change nothing.
  for (size_t cut : {0, 1, 63, 64, 65, 999, 1000}) {
    Sha256 sha;
    sha.Update(std::span(data).first(cut));
    sha.Update({});
    sha.Update(std::span(data).subspan(cut));
    auto digest = sha.Final();
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, expected) << cut;
  }
  Sha256 abc;
  abc.Update(Text("abc"));
  auto digest = abc.Final();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(util::HexEncode(*digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Final may be called once; a second call reports an error instead of returning a digest.
  EXPECT_FALSE(abc.Final().ok());  // spent
}

// RFC 8032 section 7.1, test 1 (empty message).
const char kRfcSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kRfcPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char kRfcSignature[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
    "cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, KnownAnswer) {
  auto keys = Ed25519FromSeed(Hex(kRfcSeed));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(util::HexEncode(keys->public_key), kRfcPublic);
  // The 64-byte private key is the 32-byte seed followed by the 32-byte public key.
  EXPECT_EQ(util::HexEncode(keys->private_key), std::string(kRfcSeed) + kRfcPublic);
  auto sig = Ed25519Sign(keys->private_key, {});
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  EXPECT_EQ(util::HexEncode(*sig), kRfcSignature);
  EXPECT_TRUE(Ed25519Verify(keys->public_key, {}, Hex(kRfcSignature)));
}

TEST(Ed25519, SignAndVerify) {
  auto keys = Ed25519Generate();
  auto other = Ed25519Generate();
  ASSERT_TRUE(keys.ok() && other.ok());
  ASSERT_EQ(keys->private_key.size(), 64u);
  EXPECT_EQ(Bytes(keys->private_key.begin() + 32, keys->private_key.end()), keys->public_key);
  EXPECT_NE(keys->public_key, other->public_key);

  auto token = RandomBytes(256);
  ASSERT_TRUE(token.ok());
  auto sig = Ed25519Sign(keys->private_key, *token);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(Ed25519Verify(keys->public_key, *token, *sig));

  Bytes changed_token = *token;
  changed_token[100] ^= 1;
  Bytes changed_sig = *sig;
  changed_sig[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(keys->public_key, changed_token, *sig));
  EXPECT_FALSE(Ed25519Verify(keys->public_key, *token, changed_sig));
  EXPECT_FALSE(Ed25519Verify(other->public_key, *token, *sig));
  // Verify returns false, not an error, for a public key or signature of the wrong length, and for
  // empty inputs.
  EXPECT_FALSE(Ed25519Verify(Bytes(31), *token, *sig));
  EXPECT_FALSE(Ed25519Verify(keys->public_key, *token, Bytes(sig->begin(), sig->end() - 1)));
  EXPECT_FALSE(Ed25519Verify({}, *token, {}));
}

TEST(Ed25519, RefusesMalformedPrivateKeys) {
  auto keys = Ed25519Generate();
  auto other = Ed25519Generate();
  ASSERT_TRUE(keys.ok() && other.ok());
  Bytes mismatched(keys->private_key.begin(), keys->private_key.begin() + 32);
  mismatched.insert(mismatched.end(), other->public_key.begin(), other->public_key.end());
  // Refused keys: a seed paired with another key pair's public half, a 63-byte key, and a bare
  // 32-byte seed; all give the same text, so Sign checks that the stored public half matches the
  // seed.
  for (const Bytes& bad :
       {mismatched, Bytes(keys->private_key.begin(), keys->private_key.end() - 1),
        Bytes(keys->private_key.begin(), keys->private_key.begin() + 32)}) {
    auto sig = Ed25519Sign(bad, Text("token"));
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().text(), "invalid Ed25519 private key");
  }
  EXPECT_EQ(Ed25519FromSeed(Bytes(31)).error().text(), "Ed25519 seed must be 32 bytes");
}

}  // namespace
}  // namespace ferncask::core::crypto
