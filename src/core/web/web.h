#pragma once
// The node's HTTPS server: the web app's static files, room file downloads, "/ping" and the
// WebSocket of the web parcel protocol, behind TLS 1.3 with a required client certificate.
// No network library appears here; the server lives in server.cpp and ws.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/chain/chain.h"
#include "core/log/log.h"
#include "core/util/error.h"
#include "core/web/session.h"

namespace ferncask::core::web {

// The certificates the server presents and trusts, as PEM texts.
struct TlsIdentity {
  std::string serverCertificatePem;  // the web server certificate
  std::string serverKeyPem;          // its private key
  std::string caCertificatePem;      // the web CA: sent after the server certificate, and the
                                     // only trust anchor for client certificates
};

// The identity from DER, the form the identity store keeps: the server certificate, its RSA
// private key (PKCS#1) and the web CA certificate.
Result<TlsIdentity> TlsIdentityFromDer(std::span<const uint8_t> serverCertificate,
                                       std::span<const uint8_t> serverKeyPkcs1,
                                       std::span<const uint8_t> caCertificate);

struct ServerOptions {
  // The port to listen on, read on every pass of the serve loop. Unset: WebPort of the active
  // configuration.
  std::function<uint16_t()> port;
  // The certificates, read on every pass, so a certificate renewed before a restart is used.
  std::function<Result<TlsIdentity>()> tls;
  // Server meta: this node's peer id (lower-case hexadecimal) and the uncompressed public point
  // of its push signing key; unset gives empty values.
  std::function<std::string()> peerId;
  std::function<Bytes()> ecdsaPublicKey;
  // Keep-alive of web sessions: a ping after each interval, and this long to answer it.
  std::chrono::milliseconds pingInterval{std::chrono::seconds(60)};
  std::chrono::milliseconds pongTimeout{std::chrono::seconds(30)};
  // Pause between two passes of the serve loop.
  std::chrono::milliseconds retryDelay{std::chrono::seconds(1)};
  int threads = 4;
};

// What the web actions share: the session registry and where server meta comes from.
struct WebContext {
  Sessions sessions;
  std::function<std::string()> peerId;
  std::function<Bytes()> ecdsaPublicKey;
  log::Logger log{{"for", "web"}};
};

class WebServer {
 public:
  explicit WebServer(ServerOptions options);
  ~WebServer();  // stops the threads; open connections and sessions end with them
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Starts the serve loop on the server's own threads and returns.
  void Start();
  // Closes the listener and the plain HTTP connections; upgraded WebSocket sessions carry on.
  // The serve loop then starts a new listener with freshly read port and certificates.
  Status Restart();
  // The port of the current listener, 0 while there is none.
  uint16_t ListeningPort() const;
  WebContext& Context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Options that take the certificates, the peer id and the push key from the identity store
// (core/store) each time they are needed, and the port from the active configuration.
ServerOptions StoreServerOptions();

// Registers the extra media types, starts the process-wide server and never returns.
void InitWeb(ServerOptions options);
// Restarts the process-wide server; nothing when none was started yet.
Status RestartServer();
// The process-wide session registry, or nullptr before InitWeb.
Sessions* ProcessSessions();
// The hooks through which lower layers reach the web server (core/chain).
chain::Hooks ChainHooks();

}  // namespace ferncask::core::web
