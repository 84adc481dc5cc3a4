/*
 * Builds a small RSA certificate hierarchy on top of OpenSSL and offers a few related encodings.
 * It generates RSA keys and parses DER keys and certificates strictly, so the whole buffer must be
 * consumed. It issues a self-signed CA certificate and server and client certificates signed by
 * it. Each public issuing function parses its DER inputs into owning smart pointers, then lends
 * raw pointers to the shared builder `Issue`, which sets serial, validity, names and extensions,
 * signs with SHA-256 and returns DER. Separate helpers turn a certificate into PEM, bundle a key
 * and certificate as PKCS#12, and produce P-256 key material and base64url text.
 */
#include "core/crypto/cert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

namespace ferncask::core::crypto {
namespace {

// Turns an OpenSSL free function, given as a template value, into a stateless deleter. The aliases
// below therefore need no deleter argument when constructed. BnPtr uses BN_clear_free, which wipes
// the number before freeing it, since these big numbers can hold private scalars.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Asn1Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using GenNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GenName = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using OctetStr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;

// Shared error for any OpenSSL failure while building a certificate; invalid input such as a bad
// IP address gets its own message instead.
const Error kCertFailed("certificate creation failed");

// Decodes a DER private key as the RSA type and rejects it unless the decoder consumed every byte.
// For example, a valid key followed by one stray byte leaves p one short of the end and fails. The
// LONG_MAX bound keeps the cast to long from wrapping.
Result<PKey> ParseRsaKey(std::span<const uint8_t> der) {
  const Error invalid("invalid RSA private key");
  if (der.empty() || der.size() > LONG_MAX) return invalid;
  const uint8_t* p = der.data();
  PKey key(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()), nullptr,
                             nullptr));
  if (!key || p != der.data() + der.size() || !EVP_PKEY_is_a(key.get(), "RSA")) return invalid;
  return key;
}

// Same strict rule as ParseRsaKey: one complete DER certificate with no trailing bytes.
Result<X509Ptr> ParseCert(std::span<const uint8_t> der) {
  const Error invalid("invalid certificate");
  if (der.empty() || der.size() > LONG_MAX) return invalid;
  const uint8_t* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return invalid;
  return cert;
}

// Follows the OpenSSL i2d convention twice. A null output pointer asks only for the encoded
// length; the second call writes into a buffer of exactly that size. A length that differs between
// the two passes counts as failure.
template <class T, class Encode>
Result<Bytes> ToDer(T* value, Encode encode, const Error& failed) {
  const int len = encode(value, nullptr);
  if (len <= 0) return failed;
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (encode(value, &p) != len) return failed;
  return out;
}

// 20 random bytes read as a positive number whose DER form is always exactly 20 bytes: the top
// bit cleared (positive) and the next one set (no leading zero byte to drop).
Status SetRandomSerial(X509* cert) {
  uint8_t bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("random source failed");
  // Worked values: 0xff becomes 0x7f and 0x00 becomes 0x40, so the first byte always lies in
  // 0x40..0x7f.
  bytes[0] = static_cast<uint8_t>((bytes[0] & 0x7f) | 0x40);
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return kCertFailed;
  Asn1Int serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) return kCertFailed;
  return Ok();
}

// Builds one extension from its text form in OpenSSL's configuration syntax, such as
// "critical,CA:TRUE". The context names issuer and subject: "hash" for subjectKeyIdentifier reads
// the subject's public key, and authorityKeyIdentifier reads the issuer. Issue must therefore set
// the public key before calling this.
Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return kCertFailed;
  return Ok();
}

// Converts each textual IPv4 or IPv6 address to its binary form and collects them as iPAddress
// general names. Empty texts are skipped, but one unparsable text fails the whole certificate.
Status AddIpAddresses(X509* cert, const std::vector<std::string>& ips) {
  GenNames names(sk_GENERAL_NAME_new_null());
  if (!names) return kCertFailed;
  for (const std::string& ip : ips) {
    if (ip.empty()) continue;
    OctetStr octets(a2i_IPADDRESS(ip.c_str()));
    if (!octets) return Error("invalid IP address");
    GenName name(GENERAL_NAME_new());
    if (!name) return kCertFailed;
    // The set0 call hands the octet string to the name, hence the release. The name itself is
    // released only after the push succeeds, so a failed push still frees it.
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets.release());
    if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return kCertFailed;
    name.release();  // owned by the list now
  }
  // A subject alternative name extension may not be empty; without addresses there is none.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return Ok();
  // The last-but-one argument 0 leaves the extension non-critical; names keeps ownership of the
  // list and frees it on return.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return kCertFailed;
  }
  return Ok();
}

// Selects the extension profile in Issue. kCa gets CA:TRUE with certificate and CRL signing, the
// other two get end-entity usages, and only kServer receives IP subject alternative names.
enum class Kind { kCa, kServer, kClient };

// Builds and signs one certificate. `issuer` is null for the self-signed CA.
Result<Bytes> Issue(Kind kind, EVP_PKEY* subject_key, std::string_view common_name,
                    EVP_PKEY* issuer_key, X509* issuer, const std::vector<std::string>& ips) {
  X509Ptr cert(X509_new());
  NamePtr subject(X509_NAME_new());
  // The CN length must fit the int length parameter of X509_NAME_add_entry_by_txt.
  if (!cert || !subject || common_name.size() > INT_MAX) return kCertFailed;
  if (Status s = SetRandomSerial(cert.get()); !s) return s.error();
  // The fixed validity window means these certificates do not expire in practice. For the CA, the
  // issuer name is its own subject name, which makes it self-signed. Otherwise the issuer name is
  // the CA certificate's subject.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19700101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "99991231235959Z") != 1 ||
      X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 ||
      X509_set_issuer_name(
          cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject.get()) != 1 ||
      X509_set_pubkey(cert.get(), subject_key) != 1) {
    return kCertFailed;
  }

  // The self-signed CA acts as its own issuer in the extension context.
  X509* ext_issuer = issuer != nullptr ? issuer : cert.get();
  const bool ca = kind == Kind::kCa;
  struct Ext {
    int nid;
    const char* value;
  };
  // Server and client certificates both list serverAuth and clientAuth in extended key usage.
  const Ext exts[] = {
      {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                         : "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth,clientAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const Ext& e : exts) {
    if (Status s = AddExtension(cert.get(), ext_issuer, e.nid, e.value); !s) return s.error();
  }
  // Only end-entity certificates get an authorityKeyIdentifier, which points at the CA key by its
  // identifier.
  if (!ca) {
    if (Status s = AddExtension(cert.get(), ext_issuer, NID_authority_key_identifier, "keyid");
        !s) {
      return s.error();
    }
  }
  if (kind == Kind::kServer) {
    if (Status s = AddIpAddresses(cert.get(), ips); !s) return s.error();
  }
  // Signing must come last, because every field and extension above is covered by the signature.
  // X509_sign returns the signature size, so zero or less means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return kCertFailed;
  return ToDer(cert.get(), i2d_X509, kCertFailed);
}

// Owns the three objects parsed for an end-entity certificate. Issue borrows raw pointers from it,
// so it must outlive that call.
struct Parsed {
  PKey ca_key;
  X509Ptr ca_cert;
  PKey subject_key;
};

Result<Parsed> ParseIssuer(std::span<const uint8_t> ca_key, std::span<const uint8_t> ca_cert,
                           std::span<const uint8_t> subject_key) {
  auto ck = ParseRsaKey(ca_key);
  if (!ck) return ck.error();
  auto cc = ParseCert(ca_cert);
  if (!cc) return cc.error();
  auto sk = ParseRsaKey(subject_key);
  if (!sk) return sk.error();
  // Rejects a CA key that is not the private half of the CA certificate's public key, so the
  // issuer name written and the signing key agree.
  if (X509_check_private_key(cc->get(), ck->get()) != 1) {
    return Error("CA key does not match CA certificate");
  }
  return Parsed{std::move(*ck), std::move(*cc), std::move(*sk)};
}

}  // namespace

// The positive-size guard stops a negative int from becoming a huge size_t in the cast below.
Result<Bytes> GenerateRsaKey(int bits) {
  if (bits <= 0) return Error("RSA key generation failed");
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) return Error("RSA key generation failed");
  // The traditional form of an RSA key is PKCS#1 RSAPrivateKey.
  return ToDer(key.get(), i2d_PrivateKey, Error("RSA key generation failed"));
}

// Validation only: the parsed key is freed at once, under the rules of ParseRsaKey;
// CheckCertificate does the same for certificates.
Status CheckRsaKey(std::span<const uint8_t> der) {
  auto key = ParseRsaKey(der);
  if (!key) return key.error();
  return Ok();
}

Status CheckCertificate(std::span<const uint8_t> der) {
  auto cert = ParseCert(der);
  if (!cert) return cert.error();
  return Ok();
}

// The same key is both subject and signer, and the null issuer makes Issue use the new
// certificate's own subject as issuer name.
Result<Bytes> IssueCaCert(std::span<const uint8_t> ca_key, std::string_view common_name) {
  auto key = ParseRsaKey(ca_key);
  if (!key) return key.error();
  return Issue(Kind::kCa, key->get(), common_name, key->get(), nullptr, {});
}

Result<Bytes> IssueServerCert(std::span<const uint8_t> ca_key, std::span<const uint8_t> ca_cert,
                              std::span<const uint8_t> server_key, std::string_view common_name,
                              const std::vector<std::string>& ips) {
  // The CA key and certificate are checked against each other first; the server key only supplies
  // the public key placed in the certificate.
  auto p = ParseIssuer(ca_key, ca_cert, server_key);
  if (!p) return p.error();
  return Issue(Kind::kServer, p->subject_key.get(), common_name, p->ca_key.get(), p->ca_cert.get(),
               ips);
}

Result<Bytes> IssueClientCert(std::span<const uint8_t> ca_key, std::span<const uint8_t> ca_cert,
                              std::span<const uint8_t> client_key, std::string_view common_name) {
  auto p = ParseIssuer(ca_key, ca_cert, client_key);
  if (!p) return p.error();
  // Client certificates carry no IP names, so an empty list is passed.
  return Issue(Kind::kClient, p->subject_key.get(), common_name, p->ca_key.get(), p->ca_cert.get(),
               {});
}

// Parses first, so only a valid whole certificate is encoded. BIO_get_mem_data points into the
// memory BIO's buffer, so the text is copied into the string before bio is freed on return.
Result<std::string> CertificatePem(std::span<const uint8_t> cert) {
  auto x = ParseCert(cert);
  if (!x) return x.error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  char* data = nullptr;
  long len = 0;
  if (!bio || PEM_write_bio_X509(bio.get(), x->get()) != 1 ||
      (len = BIO_get_mem_data(bio.get(), &data)) <= 0) {
    return Error("PEM encoding failed");
  }
  return std::string(data, static_cast<size_t>(len));
}

Result<Bytes> ClientPkcs12(std::span<const uint8_t> key, std::span<const uint8_t> cert) {
  auto k = ParseRsaKey(key);
  if (!k) return k.error();
  auto c = ParseCert(cert);
  if (!c) return c.error();
  // A mismatched pair is refused, because the bundle presents the key and certificate as one
  // identity.
  if (X509_check_private_key(c->get(), k->get()) != 1) {
    return Error("key does not match certificate");
  }
  const Error failed("PKCS#12 encoding failed");
  constexpr int kPbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  // The empty password is "" (not null, which would mean no encryption at all). A MAC
  // iteration count of -1 leaves the MAC out here; it is added below with SHA-1, since
  // OpenSSL 3 would otherwise choose SHA-256, which older key stores cannot check.
  P12Ptr p12(PKCS12_create("", nullptr, k->get(), c->get(), nullptr, kPbe, kPbe, 2048, -1, 0));
  // A password length of -1 takes the length from the string, here zero. The null salt with length
  // 0 lets OpenSSL draw a random one.
  if (!p12 || PKCS12_set_mac(p12.get(), "", -1, nullptr, 0, 1, EVP_sha1()) != 1) return failed;
  return ToDer(p12.get(), i2d_PKCS12, failed);
}

// Exports the private scalar and left-pads it to 32 bytes. A scalar below 2^248 would otherwise
// come out as 31 bytes or fewer.
Result<Bytes> GenerateP256Key() {
  const Error failed("P-256 key generation failed");
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  BIGNUM* raw = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return failed;
  }
  BnPtr scalar(raw);
  Bytes out(32);
  if (BN_bn2binpad(scalar.get(), out.data(), static_cast<int>(out.size())) != 32) return failed;
  return out;
}

// Accepts only scalars in 1..n-1, where n is the group order, then multiplies the base point by
// the scalar. BN_secure_new places d in OpenSSL's secure heap when one is set up.
Result<Bytes> P256PublicPoint(std::span<const uint8_t> private_scalar) {
  const Error invalid("invalid P-256 private key");
  const Error failed("P-256 point computation failed");
  if (private_scalar.size() != 32) return invalid;
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx ctx(BN_CTX_new());
  BnPtr d(BN_secure_new());
  if (!group || !ctx || !d) return failed;
  if (BN_bin2bn(private_scalar.data(), 32, d.get()) == nullptr) return failed;
  // For example, 32 bytes of 0xff exceed the P-256 order and are rejected rather than reduced.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return invalid;
  }
  PointPtr point(EC_POINT_new(group.get()));
  Bytes out(65);
  // The uncompressed form is 1 + 32 + 32 = 65 bytes; any other written length counts as failure.
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), ctx.get()) != out.size()) {
    return failed;
  }
  return out;
}

// EVP_EncodeBlock writes standard base64 plus a terminating NUL, so the buffer holds 4 characters
// per started 3-byte group plus one. For example, 5 bytes give 4*((5+2)/3)+1 = 9, resized to 8;
// stripping the single '=' leaves 7, and then '+' and '/' map to '-' and '_'.
std::string Base64UrlEncode(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace ferncask::core::crypto
