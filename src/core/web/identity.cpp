/*
 * Builds the web server's TLS identity from DER bytes held in the store. The server certificate,
 * its PKCS#1 RSA key and the CA certificate are each wrapped in a PEM block through an OpenSSL
 * memory BIO. StoreServerOptions sets up this conversion, the node's hex peer id and the VAPID
 * public key as callbacks in ServerOptions. The store is therefore read each time a callback runs,
 * not when the options are built.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "core/store/store.h"
#include "core/util/util.h"
#include "core/web/web.h"

namespace ferncask::core::web {
namespace {

// One PEM block of `label` around the DER bytes.
Result<std::string> Pem(const char* label, std::span<const uint8_t> der) {
  if (der.empty()) return Error("tls: empty " + std::string(label));
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Error("tls: out of memory");
  // The empty header string writes no header lines, and the BIO collects the encoded text in
  // memory.
  int ok = PEM_write_bio(bio, label, "", der.data(), long(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // A positive write result and a non-empty buffer are both required, or pem stays empty and the
  // error below is returned. The text is copied out before BIO_free releases the buffer.
  std::string pem = ok > 0 && len > 0 ? std::string(data, size_t(len)) : std::string();
  BIO_free(bio);
  if (pem.empty()) return Error("tls: PEM encoding failed");
  return pem;
}

}  // namespace

// Stops at the first input that fails, in the order certificate, key, CA. An empty span fails with
// its label in the message, such as "tls: empty RSA PRIVATE KEY".
Result<TlsIdentity> TlsIdentityFromDer(std::span<const uint8_t> serverCertificate,
                                       std::span<const uint8_t> serverKeyPkcs1,
                                       std::span<const uint8_t> caCertificate) {
  Result<std::string> cert = Pem("CERTIFICATE", serverCertificate);
  if (!cert) return cert.error();
  Result<std::string> key = Pem("RSA PRIVATE KEY", serverKeyPkcs1);
  if (!key) return key.error();
  Result<std::string> ca = Pem("CERTIFICATE", caCertificate);
  if (!ca) return ca.error();
  return TlsIdentity{*cert, *key, *ca};
}

ServerOptions StoreServerOptions() {
  ServerOptions options;
  options.tls = []() -> Result<TlsIdentity> {
    std::shared_ptr<const store::KeyAndCert> server = store::WebServer();
    // A missing server key pair makes the TLS callback fail, while the CA is read without such a
    // check.
    if (!server) return Error("tls: no web server certificate");
    store::KeyAndCert ca = store::WebCa();
    return TlsIdentityFromDer(server->cert, server->key, ca.cert);
  };
  options.peerId = [] { return util::HexEncode(store::PeerId()); };
  options.ecdsaPublicKey = [] { return store::VapidPublicKey(); };
  return options;
}

}  // namespace ferncask::core::web
