#pragma once
// The node's identity and its small web PKI: the peer id, the web CA, the HTTPS server and
// browser client certificates and the push signing key. `InitStore` creates what is missing at
// every start and loads everything into process-wide values that any thread may read.

#include <memory>
#include <string>

#include "core/util/bytes.h"
#include "core/util/error.h"

namespace ferncask::core::store {

struct InitOptions {
  int rsaBits = 4096;  // tests use smaller keys to save time
};

// Creates and stores whatever is missing, writes the two files for the user where missing, loads
// everything, and creates the folder `downloads`. Returns the first error; then nothing new is
// kept in the database.
Status InitStore(const InitOptions& options = {});

// Issues a new web server certificate for the current addresses, makes it the process-wide
// server certificate and stores it in a transaction of its own on another thread.
Status GenerateWebServerCert();

// Waits for the deferred stores of server certificates; call before closing the database.
void WaitForDeferredStores();

// A key with its certificate, both DER (RSA keys as PKCS#1).
struct KeyAndCert {
  Bytes key;
  Bytes cert;
};

// The loaded values. Each getter returns a whole value; the server certificate may be
// replaced at any time and is then replaced as a whole.
const Bytes& PeerId();
std::string ShortId();  // the first four hex digits of the peer id
KeyAndCert WebCa();
std::shared_ptr<const KeyAndCert> WebServer();
KeyAndCert WebClient();
const Bytes& VapidPrivateKey();  // P-256 scalar, 32 bytes
const Bytes& VapidPublicKey();   // uncompressed point, 65 bytes
const std::string& VapidPublicKeyBase64();

}  // namespace ferncask::core::store
