#include "core/crypto/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <initializer_list>

namespace ferncask::core::crypto {
namespace {

// Parameters of ML-KEM-1024.
constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 4;
constexpr int kDu = 11;
constexpr int kDv = 5;
// eta1 = eta2 = 2: the centred binomial distribution reads 64 * eta = 128 bytes per polynomial.
constexpr size_t kCbdBytes = 128;

constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr size_t kPkeKeySize = kK * kPolyBytes;
constexpr size_t kC1Size = 32 * kDu * kK;
constexpr size_t kC2Size = 32 * kDv;
static_assert(kPkeKeySize + 32 == kMlKemEncapsKeySize);
static_assert(kC1Size + kC2Size == kMlKemCiphertextSize);
static_assert(2 * kPkeKeySize + 32 + 32 + 32 == kMlKemDecapsKeySize);

// Coefficients are always kept fully reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// --- Arithmetic modulo q, without branches ---

// a - q if a >= q, else a; for a < 2q.
constexpr uint16_t CondSubQ(uint32_t a) {
  uint32_t r = a - kQ;
  r += (0u - (r >> 31)) & kQ;  // the top bit is set exactly when a < q
  return static_cast<uint16_t>(r);
}

// x mod q for any 32-bit x (Barrett: the estimate of x / q is exact or one too small).
constexpr uint16_t Reduce(uint32_t x) {
  constexpr uint64_t kM = (uint64_t{1} << 36) / kQ;
  uint32_t t = static_cast<uint32_t>((x * kM) >> 36);
  return CondSubQ(x - t * kQ);
}

constexpr uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
constexpr uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
constexpr uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// floor(n / q) for n < 2^23, by multiplication (a division instruction may take a time that
// depends on its operands).
constexpr uint32_t DivQ(uint32_t n) {
  constexpr uint64_t kM = ((uint64_t{1} << 36) + kQ - 1) / kQ;
  return static_cast<uint32_t>((n * kM) >> 36);
}

// Compress_d(x) = round(2^d * x / q) mod 2^d.
template <int D>
constexpr uint16_t Compress(uint16_t x) {
  return static_cast<uint16_t>(DivQ((uint32_t{x} << D) + kQ / 2) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q * y / 2^d).
template <int D>
constexpr uint16_t Decompress(uint16_t y) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool CompressIsExact() {
  for (uint32_t x = 0; x < kQ; ++x) {
    if (Compress<D>(static_cast<uint16_t>(x)) != (((x << D) + kQ / 2) / kQ) % (1u << D)) {
      return false;
    }
  }
  return true;
}
static_assert(CompressIsExact<1>() && CompressIsExact<5>() && CompressIsExact<11>());
static_assert(Reduce(0xffffffffu) == 0xffffffffu % kQ && Reduce(kQ * kQ) == 0);

// --- Number-theoretic transform ---

constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e > 0; e >>= 1) {
    if (e & 1) r = r * base % kQ;
    base = base * base % kQ;
  }
  return r;
}

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for the primitive 256th root of unity zeta = 17.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();
static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (uint16_t& c : f) c = Mul(c, 3303);  // 3303 = 128^-1 mod q
}

// acc += a ∘ b (multiplication in the NTT domain).
void MulAddNtt(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    const uint16_t c0 = Reduce(a0 * b0 + uint32_t{Mul(Reduce(a1 * b1), kGammas[i])});
    const uint16_t c1 = Reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

void AddTo(Poly& acc, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = Add(acc[i], b[i]);
}

// --- Byte encodings ---

// ByteEncode_d: d bits per coefficient, least significant bit first.
template <int D>
void Encode(const Poly& f, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{f[i]} << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d for d < 12; ByteDecode_12 is DecodeModQ.
template <int D>
void Decode(const uint8_t* in, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= uint64_t{*in++} << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

void DecodeModQ(const uint8_t* in, Poly& f) {
  Decode<12>(in, f);
  for (uint16_t& c : f) c = CondSubQ(c);  // 12-bit values are below 2q
}

// --- Hashing ---

struct Digests {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
};

// Fetched once for the life of the process.
const Digests& GetDigests() {
  static const Digests digests;
  return digests;
}

using Parts = std::initializer_list<std::span<const uint8_t>>;

// One reusable hashing context. A failure (only when memory runs out) is remembered and
// reported once at the end of the operation; the output is zero then.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {}
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

  // H = SHA3-256, 32 bytes.
  void H(Parts in, uint8_t* out) { Run(GetDigests().sha3_256, in, out, 32); }
  // G = SHA3-512, 64 bytes.
  void G(Parts in, uint8_t* out) { Run(GetDigests().sha3_512, in, out, 64); }
  void Shake128(Parts in, uint8_t* out, size_t len) { Run(GetDigests().shake128, in, out, len); }
  void Shake256(Parts in, uint8_t* out, size_t len) { Run(GetDigests().shake256, in, out, len); }

 private:
  void Run(const EVP_MD* md, Parts in, uint8_t* out, size_t len) {
    bool ok = ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
    for (std::span<const uint8_t> part : in) {
      ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    }
    if (ok && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
      ok = EVP_DigestFinalXOF(ctx_, out, len) == 1;
    } else if (ok) {
      ok = static_cast<size_t>(EVP_MD_get_size(md)) == len &&
           EVP_DigestFinal_ex(ctx_, out, nullptr) == 1;
    }
    if (!ok) {
      std::memset(out, 0, len);
      ok_ = false;
    }
  }

  EVP_MD_CTX* ctx_;
  bool ok_ = true;
};

// Wipes secret intermediate values when it goes out of scope.
template <class T>
class Wiped {
 public:
  Wiped() { std::memset(&value_, 0, sizeof value_); }
  ~Wiped() { OPENSSL_cleanse(&value_, sizeof value_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  T value_;
};

// --- Sampling ---

// SampleNTT: the matrix entry A[row][col] by rejection sampling from SHAKE128(rho ‖ col ‖ row).
// Everything here is public, so the data-dependent loop is fine.
void SampleNtt(Hasher& hasher, const uint8_t* rho, int row, int col, Poly& a) {
  const uint8_t index[2] = {static_cast<uint8_t>(col), static_cast<uint8_t>(row)};
  // Five SHAKE128 blocks almost always suffice; with OpenSSL 3.0 the stream cannot be read on,
  // so a rare shortfall hashes again for twice the length and continues where it stopped.
  size_t len = 5 * 168;
  size_t pos = 0;
  int count = 0;
  std::array<uint8_t, 5 * 168 * 8> buf;
  while (true) {
    hasher.Shake128({std::span(rho, 32), index}, buf.data(), len);
    for (; count < kN && pos + 3 <= len; pos += 3) {
      const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
      const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
      if (d1 < kQ) a[count++] = d1;
      if (d2 < kQ && count < kN) a[count++] = d2;
    }
    if (count == kN || !hasher.ok()) return;
    if (2 * len > buf.size()) {
      // Never seen in practice (over 6000 bytes without 256 hits); report it as a failure.
      hasher.Fail();
      return;
    }
    len *= 2;
  }
}

// SamplePolyCBD_2 of PRF_2(sigma, n) = SHAKE256(sigma ‖ n, 128).
void SampleCbd(Hasher& hasher, const uint8_t* sigma, uint8_t n, Poly& f) {
  uint8_t buf[kCbdBytes];
  const uint8_t nonce[1] = {n};
  hasher.Shake256({std::span(sigma, 32), nonce}, buf, sizeof buf);
  for (int i = 0; i < kN / 2; ++i) {
    // One byte gives two coefficients, each (b0 + b1) - (b2 + b3) from four bits.
    const uint32_t b = buf[i];
    const uint32_t s = (b & 0x55) + ((b >> 1) & 0x55);  // pairwise bit sums
    const uint32_t x0 = s & 3, y0 = (s >> 2) & 3, x1 = (s >> 4) & 3, y1 = (s >> 6) & 3;
    f[2 * i] = CondSubQ(x0 + kQ - y0);
    f[2 * i + 1] = CondSubQ(x1 + kQ - y1);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// --- K-PKE ---

// K-PKE.KeyGen: ek = ByteEncode_12(t̂) ‖ rho, dk = ByteEncode_12(ŝ).
void PkeKeyGen(Hasher& hasher, const uint8_t* d, uint8_t* ek, uint8_t* dk) {
  Wiped<std::array<uint8_t, 64>> rho_sigma;
  const uint8_t k[1] = {kK};
  hasher.G({std::span(d, 32), k}, rho_sigma->data());
  const uint8_t* rho = rho_sigma->data();
  const uint8_t* sigma = rho_sigma->data() + 32;

  Wiped<PolyVec> s;
  Wiped<PolyVec> e;
  uint8_t n = 0;
  for (Poly& p : *s) SampleCbd(hasher, sigma, n++, p);
  for (Poly& p : *e) SampleCbd(hasher, sigma, n++, p);
  for (Poly& p : *s) Ntt(p);
  for (Poly& p : *e) Ntt(p);

  Poly a;
  for (int i = 0; i < kK; ++i) {
    Poly t = (*e)[i];
    for (int j = 0; j < kK; ++j) {
      SampleNtt(hasher, rho, i, j, a);
      MulAddNtt(t, a, (*s)[j]);
    }
    Encode<12>(t, ek + i * kPolyBytes);
    Encode<12>((*s)[i], dk + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeySize, rho, 32);
}

// K-PKE.Encrypt of the 32-byte message m with randomness r under ek (already checked).
void PkeEncrypt(Hasher& hasher, const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
  const uint8_t* rho = ek + kPkeKeySize;
  Wiped<PolyVec> y;
  Wiped<PolyVec> e1;
  Wiped<Poly> e2;
  uint8_t n = 0;
  for (Poly& p : *y) SampleCbd(hasher, r, n++, p);
  for (Poly& p : *e1) SampleCbd(hasher, r, n++, p);
  SampleCbd(hasher, r, n, *e2);
  for (Poly& p : *y) Ntt(p);

  Poly a;
  Wiped<Poly> u;
  for (int i = 0; i < kK; ++i) {
    u->fill(0);
    for (int j = 0; j < kK; ++j) {
      SampleNtt(hasher, rho, j, i, a);  // the transposed matrix
      MulAddNtt(*u, a, (*y)[j]);
    }
    InverseNtt(*u);
    AddTo(*u, (*e1)[i]);
    for (uint16_t& x : *u) x = Compress<kDu>(x);
    Encode<kDu>(*u, c + i * 32 * kDu);
  }

  Wiped<Poly> v;
  Poly t;
  for (int i = 0; i < kK; ++i) {
    DecodeModQ(ek + i * kPolyBytes, t);
    MulAddNtt(*v, t, (*y)[i]);
  }
  InverseNtt(*v);
  AddTo(*v, *e2);
  Wiped<Poly> mu;
  Decode<1>(m, *mu);
  for (uint16_t& x : *mu) x = Decompress<1>(x);
  AddTo(*v, *mu);
  for (uint16_t& x : *v) x = Compress<kDv>(x);
  Encode<kDv>(*v, c + kC1Size);
}

// K-PKE.Decrypt: m = ByteEncode_1(Compress_1(v' - NTT^-1(ŝ^T ∘ NTT(u')))).
void PkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m) {
  Wiped<Poly> w;
  Wiped<Poly> s;
  Poly u;
  for (int i = 0; i < kK; ++i) {
    Decode<kDu>(c + i * 32 * kDu, u);
    for (uint16_t& x : u) x = Decompress<kDu>(x);
    Ntt(u);
    DecodeModQ(dk + i * kPolyBytes, *s);
    MulAddNtt(*w, *s, u);
  }
  InverseNtt(*w);
  Poly v;
  Decode<kDv>(c + kC1Size, v);
  for (int i = 0; i < kN; ++i) (*w)[i] = Compress<1>(Sub(Decompress<kDv>(v[i]), (*w)[i]));
  Encode<1>(*w, m);
}

// All ones when the two equally long byte strings are equal, else zero; in constant time.
uint8_t EqualMask(const uint8_t* a, const uint8_t* b, size_t len) {
  const uint32_t diff = static_cast<uint32_t>(CRYPTO_memcmp(a, b, len));
  uint32_t equal = ((diff | (0u - diff)) >> 31) ^ 1u;  // 1 when diff is 0
  // Keep the compiler from turning the selection below into a branch.
  __asm__("" : "+r"(equal));
  return static_cast<uint8_t>(0u - equal);
}

const Error kHashFailed("ML-KEM hashing failed");

Result<MlKemEncapsulation> EncapsChecked(std::span<const uint8_t> ek, const uint8_t* m) {
  Hasher hasher;
  // (K, r) = G(m ‖ H(ek))
  uint8_t h[32];
  hasher.H({ek}, h);
  Wiped<std::array<uint8_t, 64>> kr;
  hasher.G({std::span(m, 32), h}, kr->data());
  MlKemEncapsulation out{Bytes(kr->begin(), kr->begin() + 32), Bytes(kMlKemCiphertextSize)};
  PkeEncrypt(hasher, ek.data(), m, kr->data() + 32, out.ciphertext.data());
  if (!hasher.ok()) return kHashFailed;
  return out;
}

}  // namespace

Result<MlKemKeyPair> MlKemKeyGenFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kMlKemSeedSize) return Error("ML-KEM seed must be 64 bytes");
  Hasher hasher;
  MlKemKeyPair out{Bytes(kMlKemEncapsKeySize), Bytes(kMlKemDecapsKeySize)};
  uint8_t* dk = out.decaps_key.data();
  PkeKeyGen(hasher, seed.data(), out.encaps_key.data(), dk);
  // dk = dk_PKE ‖ ek ‖ H(ek) ‖ z
  std::memcpy(dk + kPkeKeySize, out.encaps_key.data(), kMlKemEncapsKeySize);
  hasher.H({out.encaps_key}, dk + kPkeKeySize + kMlKemEncapsKeySize);
  std::memcpy(dk + kPkeKeySize + kMlKemEncapsKeySize + 32, seed.data() + 32, 32);
  if (!hasher.ok()) return kHashFailed;
  return out;
}

Result<MlKemKeyPair> MlKemKeyGen() {
  Wiped<std::array<uint8_t, kMlKemSeedSize>> seed;
  if (RAND_priv_bytes(seed->data(), static_cast<int>(seed->size())) != 1) {
    return Error("random source failed");
  }
  return MlKemKeyGenFromSeed(*seed);
}

Status MlKemCheckEncapsKey(std::span<const uint8_t> encaps_key) {
  if (encaps_key.size() != kMlKemEncapsKeySize) {
    return Error("ML-KEM encapsulation key must be 1568 bytes");
  }
  // Modulus check: ByteEncode_12(ByteDecode_12(ek)) == ek, i.e. no 12-bit value reaches q.
  Poly t;
  for (int i = 0; i < kK; ++i) {
    Decode<12>(encaps_key.data() + i * kPolyBytes, t);
    for (uint16_t x : t) {
      if (x >= kQ) return Error("ML-KEM encapsulation key failed modulus check");
    }
  }
  return Ok();
}

Result<MlKemEncapsulation> MlKemEncapsWithMessage(std::span<const uint8_t> encaps_key,
                                                  std::span<const uint8_t> m) {
  if (m.size() != kMlKemMessageSize) return Error("ML-KEM message must be 32 bytes");
  if (Status s = MlKemCheckEncapsKey(encaps_key); !s) return s.error();
  return EncapsChecked(encaps_key, m.data());
}

Result<MlKemEncapsulation> MlKemEncaps(std::span<const uint8_t> encaps_key) {
  if (Status s = MlKemCheckEncapsKey(encaps_key); !s) return s.error();
  Wiped<std::array<uint8_t, kMlKemMessageSize>> m;
  if (RAND_priv_bytes(m->data(), static_cast<int>(m->size())) != 1) {
    return Error("random source failed");
  }
  return EncapsChecked(encaps_key, m->data());
}

Result<Bytes> MlKemDecaps(std::span<const uint8_t> decaps_key,
                          std::span<const uint8_t> ciphertext) {
  if (decaps_key.size() != kMlKemDecapsKeySize) {
    return Error("ML-KEM decapsulation key must be 3168 bytes");
  }
  if (ciphertext.size() != kMlKemCiphertextSize) {
    return Error("ML-KEM ciphertext must be 1568 bytes");
  }
  const uint8_t* dk_pke = decaps_key.data();
  const std::span<const uint8_t> ek = decaps_key.subspan(kPkeKeySize, kMlKemEncapsKeySize);
  const uint8_t* h = ek.data() + kMlKemEncapsKeySize;
  const uint8_t* z = h + 32;

  Hasher hasher;
  // Hash check of the decapsulation key.
  uint8_t ek_hash[32];
  hasher.H({ek}, ek_hash);
  if (!hasher.ok()) return kHashFailed;
  if (CRYPTO_memcmp(ek_hash, h, 32) != 0) {
    return Error("ML-KEM decapsulation key failed hash check");
  }

  Wiped<std::array<uint8_t, 32>> m;
  PkeDecrypt(dk_pke, ciphertext.data(), m->data());
  // (K', r') = G(m' ‖ h), K̄ = J(z ‖ c) = SHAKE256(z ‖ c, 32)
  Wiped<std::array<uint8_t, 64>> kr;
  hasher.G({*m, std::span(h, 32)}, kr->data());
  Wiped<std::array<uint8_t, 32>> k_bar;
  hasher.Shake256({std::span(z, 32), ciphertext}, k_bar->data(), 32);
  Bytes c2(kMlKemCiphertextSize);
  PkeEncrypt(hasher, ek.data(), m->data(), kr->data() + 32, c2.data());
  if (!hasher.ok()) return kHashFailed;

  // K' when the re-encryption gives the same ciphertext, else K̄; without a branch.
  const uint8_t mask = EqualMask(ciphertext.data(), c2.data(), kMlKemCiphertextSize);
  Bytes key(kMlKemSharedKeySize);
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(((*kr)[i] & mask) | ((*k_bar)[i] & ~mask));
  }
  return key;
}

}  // namespace ferncask::core::crypto
