#pragma once
// Keys and certificates of the node's own small web PKI: RSA keys, the web CA certificate, the
// HTTPS server and browser client certificates, the PKCS#12 file of the client certificate, and
// the P-256 key that signs Web Push requests (VAPID).
//
// Keys and certificates travel as DER bytes (RSA keys as PKCS#1), the form in which they are
// stored; every function parses what it is given and reports what does not parse.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace ferncask::core::crypto {

inline constexpr int kRsaKeyBits = 4096;

// A new RSA private key as PKCS#1 DER. Tests pass a smaller size to save time.
Result<Bytes> GenerateRsaKey(int bits = kRsaKeyBits);
// Succeeds when `der` is one whole RSA private key.
Status CheckRsaKey(std::span<const uint8_t> der);
// Succeeds when `der` is one whole X.509 certificate.
Status CheckCertificate(std::span<const uint8_t> der);

// The self-signed web CA certificate (DER) of `ca_key`, with the subject CN=`common_name`.
// All certificates here are valid from 1970-01-01 00:00:00 to 9999-12-31 23:59:59 UTC, carry a
// random positive 20-byte serial number and are signed with SHA-256 and RSA.
Result<Bytes> IssueCaCert(std::span<const uint8_t> ca_key, std::string_view common_name);
// The HTTPS server certificate of `server_key`, issued by the CA. Its subject alternative names
// are exactly the given IP addresses (textual IPv4 or IPv6; empty texts are skipped).
Result<Bytes> IssueServerCert(std::span<const uint8_t> ca_key, std::span<const uint8_t> ca_cert,
                              std::span<const uint8_t> server_key, std::string_view common_name,
                              const std::vector<std::string>& ips);
// The browser client certificate of `client_key`, issued by the CA.
Result<Bytes> IssueClientCert(std::span<const uint8_t> ca_key, std::span<const uint8_t> ca_cert,
                              std::span<const uint8_t> client_key, std::string_view common_name);

// The certificate as one PEM block of type CERTIFICATE.
Result<std::string> CertificatePem(std::span<const uint8_t> cert);

// A PKCS#12 file with the key and its certificate (no chain) under the empty password: both
// bags encrypted with pbeWithSHAAnd3-KeyTripleDES-CBC (2048 iterations, 8-byte random salt),
// integrity by HMAC-SHA-1 with 1 iteration and an 8-byte random salt; what browsers and key
// stores import without trouble.
Result<Bytes> ClientPkcs12(std::span<const uint8_t> key, std::span<const uint8_t> cert);

// --- P-256 (the VAPID key) ---

// A new private scalar, 32 bytes big-endian.
Result<Bytes> GenerateP256Key();
// The public point of a private scalar, uncompressed: 0x04 ‖ X ‖ Y (65 bytes).
Result<Bytes> P256PublicPoint(std::span<const uint8_t> private_scalar);

// Base64 with the URL alphabet and without padding (RFC 4648 section 5).
std::string Base64UrlEncode(std::span<const uint8_t> bytes);

}  // namespace ferncask::core::crypto
